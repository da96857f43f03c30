// The framework's log.  This system writes no log: the functions and macros
// compile to nothing (their arguments are still type-checked).
#pragma once

#include <list>
#include <sstream>
#include <string>
#include <utility>

namespace FB {
namespace Log {

enum LogMethod { LogMethod_Console = 1, LogMethod_File = 2 };
enum LogLevel { LogLevel_Trace = 1, LogLevel_Debug = 2, LogLevel_Info = 4, LogLevel_Warn = 8, LogLevel_Error = 16 };

typedef std::list<std::pair<LogMethod, std::string>> LogMethodList;

inline void initLogging() {}
inline void stopLogging() {}

}  // namespace Log
}  // namespace FB

#define FB_LOG_DISCARD_(src, msg)         \
    do {                                  \
        if (false) {                      \
            std::ostringstream fb_log_os; \
            fb_log_os << src << msg;      \
        }                                 \
    } while (0)

#define FBLOG_TRACE(src, msg) FB_LOG_DISCARD_(src, msg)
#define FBLOG_DEBUG(src, msg) FB_LOG_DISCARD_(src, msg)
#define FBLOG_INFO(src, msg) FB_LOG_DISCARD_(src, msg)
#define FBLOG_WARN(src, msg) FB_LOG_DISCARD_(src, msg)
#define FBLOG_ERROR(src, msg) FB_LOG_DISCARD_(src, msg)
