// Time services: one millisecond time base, second-valued stopwatches, sleeping and busy
// waiting, the local date and time as numbers or text, and day-of-year conversions.
#pragma once

#include <cstdint>
#include <string>

namespace xrayc {

uint32_t timElapsedMs();
double timSecnds(const double& dSince);
double timSince(int id, bool bStore);
void timSuspend(double dSecs);
void timWait(int mSecs);
void timGetTime(int* ihr, int* imn, int* isc);
void timGetDate(int* idm, int* imo, int* iyr, int* idw = nullptr);
const std::string& timGetAsAscii(bool bDate, bool bTime, std::string* sDatTim,
                                 bool bShortYr = false);
void timCvtFromDayOfYear(int iDayOfYear, int iYear, int* iMonth, int* iDayOfMonth);
void timCvtToDayOfYear(int iMonth, int iDayOfMonth, int iYear, int* iDayOfYear);

}  // namespace xrayc
