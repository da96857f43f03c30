// pagehost: runs a web page's scripts against a plug-in library, the way a
// browser would, and ends with the status the page reports.
#include "EventLoop.h"
#include "HtmlPage.h"
#include "PluginModule.h"
#include "ScriptBridge.h"
#include "ScriptEngine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace pagehost;

namespace {

const int kSetupFailure = 2;

EventLoop* gLoop = nullptr;

int hostCallOnMainThread(void (*func)(void*), void* data)
{
    if (!gLoop || !func)
        return 0;
    gLoop->post(func, data);
    return 1;
}

nps_object* hostCreateObject(nps_instance*, nps_object_kind kind)
{
    ScriptEngine* engine = currentEngine();
    return engine ? engine->createObject(kind) : nullptr;
}

bool readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream out;
    out << in.rdbuf();
    text = out.str();
    return true;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void usage()
{
    std::fprintf(stderr, "usage: pagehost [--timeout SECONDS] PLUGIN.so PAGE.html\n");
}

struct Options {
    double timeout = 30;
    std::string plugin;
    std::string page;
};

bool parseArguments(int argc, char** argv, Options& options)
{
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            options.timeout = std::strtod(argv[++i], &end);
            if (!end || *end || !(options.timeout > 0) || options.timeout > 1e6)
                return false;
        } else if (arg == "-h" || arg == "--help" || (!arg.empty() && arg[0] == '-')) {
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return false;
    options.plugin = positional[0];
    options.page = positional[1];
    return true;
}

// Creates an instance for every object of the plug-in's MIME type.
std::vector<PageObject> createInstances(const HtmlPage& page, PluginModule& module)
{
    std::vector<PageObject> objects;
    objects.reserve(page.objects.size());
    for (const ObjectElement& element : page.objects) {
        objects.push_back(PageObject{element.attribute("id"), element.attribute("type"), false, {}});
        PageObject& object = objects.back();
        if (!module.handles(object.type))
            continue;
        std::vector<const char*> names, values;
        for (const auto& a : element.attributes) {
            names.push_back(a.first.c_str());
            values.push_back(a.second.c_str());
        }
        for (const auto& p : element.params) {
            names.push_back(p.first.c_str());
            values.push_back(p.second.c_str());
        }
        char* error = nullptr;
        if (module.funcs().new_instance(&object.npp, object.type.c_str(), static_cast<uint32_t>(names.size()),
                                        names.data(), values.data(), &error) == NPS_OK) {
            object.hasInstance = true;
        } else {
            std::fprintf(stderr, "pagehost: the plug-in refused the object '%s': %s\n", object.id.c_str(),
                         error ? error : "no reason given");
        }
        std::free(error);
    }
    return objects;
}

int runPage(const Options& options)
{
    std::string html;
    if (!readFile(options.page, html)) {
        std::fprintf(stderr, "pagehost: cannot read %s\n", options.page.c_str());
        return kSetupFailure;
    }
    const HtmlPage page = parseHtml(html);

    EventLoop loop;
    gLoop = &loop;
    std::unique_ptr<PluginModule> module;
    try {
        module = std::make_unique<PluginModule>(options.plugin);
        static const nps_host_funcs host = {sizeof(nps_host_funcs), NPS_VERSION, hostCallOnMainThread,
                                            hostCreateObject};
        module->start(host);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pagehost: %s\n", e.what());
        return kSetupFailure;
    }

    std::vector<PageObject> objects = createInstances(page, *module);
    bool timedOut = false;
    int exitCode = 0;
    int uncaught = 0;
    {
        std::unique_ptr<ScriptEngine> engine;
        try {
            engine = std::make_unique<ScriptEngine>(loop, module->funcs(), objects);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pagehost: %s\n", e.what());
            exitCode = kSetupFailure;
        }
        if (engine) {
            const auto deadline = EventLoop::Clock::now() +
                                  std::chrono::milliseconds(static_cast<long long>(options.timeout * 1000));
            // A script (or a plug-in call) that never gives control back to
            // the loop still ends the run, a grace period after the deadline.
            std::thread([timeout = options.timeout] {
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(static_cast<long long>(timeout * 1000) + 5000));
                std::fprintf(stderr, "pagehost: the page did not finish within %g s\n", timeout);
                std::_Exit(1);
            }).detach();
            const std::string base = directoryOf(options.page);
            for (const ScriptBlock& block : page.scripts) {
                if (engine->exitRequested())
                    break;
                if (block.src.empty()) {
                    engine->runScript(block.source, options.page + ":" + std::to_string(block.line));
                    continue;
                }
                const std::string path = block.src[0] == '/' ? block.src : base + "/" + block.src;
                std::string source;
                if (readFile(path, source))
                    engine->runScript(source, path);
                else
                    std::fprintf(stderr, "pagehost: cannot read script %s\n", path.c_str());
            }
            timedOut = !loop.run(
                deadline, [&](int id) { engine->fireTimer(id); }, [&] { return engine->exitRequested(); });
            exitCode = engine->exitCode();
            uncaught = engine->uncaughtErrors();
        }

        // Teardown, as a browser leaving the page: the instances go first (their
        // workers finish), then the calls they left behind, then the page's
        // hold on the plug-in's objects, then the page itself.
        for (PageObject& object : objects)
            if (object.hasInstance) {
                module->funcs().destroy_instance(&object.npp);
                object.hasInstance = false;
            }
        loop.drain();
        if (engine)
            engine->releasePluginObjects();
        loop.drain();
        engine.reset();
        loop.drain();
    }
    module->stop();
    loop.drain();
    module.reset();
    gLoop = nullptr;

    if (timedOut) {
        std::fprintf(stderr, "pagehost: the page did not finish within %g s\n", options.timeout);
        return 1;
    }
    if (uncaught > 0 && exitCode == 0) {
        std::fprintf(stderr, "pagehost: %d uncaught script error(s)\n", uncaught);
        return 1;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parseArguments(argc, argv, options)) {
        usage();
        return kSetupFailure;
    }
    try {
        return runPage(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pagehost: %s\n", e.what());
        return kSetupFailure;
    }
}
