// Settings of the token device layer.
#ifndef PKI_DEVICE_SETTINGS_H
#define PKI_DEVICE_SETTINGS_H

#include <string>

// The PINs that formatting gives a token when the caller gives none: the
// factory values printed for every token of the model, not secrets.  Never
// logged; used only in place of an empty PIN.
struct DeviceSettings {
    std::string defaultAdminPin = "36091742";
    std::string defaultUserPin = "59302816";
};

// The process's device settings (the defaults above).
const DeviceSettings &deviceSettings();

#endif
