/*
 * Filters messages by category, formats them and passes them on to the daemon's log.
 */
#include "iap2_link/iAP2Link/iAP2Log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/Log.h"

namespace {

constexpr const char* kLogFileName = "iAP2LogImpl.cpp";
constexpr const char* kCategoryNames[] = {"ERROR", "LOG", "DEBUG", "DATA"};
bool g_enabled[4] = {true, false, false, false};
std::recursive_mutex g_reportMutex;

}  // namespace

void iAP2LogEnable(iAP2LogCategory category, bool enabled) { g_enabled[category & 3] = enabled; }
bool iAP2LogEnabled(iAP2LogCategory category) { return g_enabled[category & 3]; }

void iAP2LogResetCategories() {
  g_enabled[0] = true;
  g_enabled[1] = g_enabled[2] = g_enabled[3] = false;
}

void iAP2LogCategoryMessage(iAP2LogCategory category, const char* format, ...) {
  if (!iAP2LogEnabled(category)) return;
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  // The link's messages end in a newline that the daemon's log adds itself.
  size_t length = strlen(message);
  // The last character goes whatever it is, so text cut to 1023 characters loses one more. The
  // length test keeps an empty message from writing before the array.
  if (length > 0) message[length - 1] = '\0';
  logMessage(kLogFileName, __LINE__, LOG_DEBUG, "%s%s: %s%s%s", "", "", kCategoryNames[category & 3], ": ",
             message);
}

// The mutex is recursive, so a thread holding it may lock again. iAP2LogCategoryMessage does not
// take it, so only callers that lock are serialised.
void iAP2LogLock() { g_reportMutex.lock(); }
void iAP2LogUnlock() { g_reportMutex.unlock(); }
