// Events a browser sends to a plug-in instance (this framework sends none to
// windowless instances).
#pragma once

namespace FB {

class PluginEvent {
public:
    virtual ~PluginEvent() = default;
};

class PluginEventSource {
public:
    virtual ~PluginEventSource() = default;
};

}  // namespace FB
