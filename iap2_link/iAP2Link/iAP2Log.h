#pragma once
// The link layer's own log: four categories that end in the daemon's log function as
// "iAP2LogImpl.cpp" at level 3. "ERROR" is on from the start; the owner switches "LOG" on.

#include <cstdarg>

enum iAP2LogCategory { kiAP2LogError = 0, kiAP2LogLog = 1, kiAP2LogDebug = 2, kiAP2LogData = 3 };

void iAP2LogEnable(iAP2LogCategory category, bool enabled);
bool iAP2LogEnabled(iAP2LogCategory category);
void iAP2LogResetCategories();

// Writes in a category; the message's last character (its newline) is dropped.
void iAP2LogCategoryMessage(iAP2LogCategory category, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
#define iAP2Log(...) iAP2LogCategoryMessage(kiAP2LogError, __VA_ARGS__)

// Serialises multi-line reports (invalid packets, invalid SYN parameters).
void iAP2LogLock();
void iAP2LogUnlock();
