// Frame-name series: builds, splits, tests and steps the names of the frames of a run, in the
// current (job_rr_nnnn.qfrm), flexible (.qfrm) and older eight-character forms, and steps
// frame index references (name#k, name##k).
#pragma once

#include <string>

namespace xrayc {

void frnGetLogicals();
void frnGetNamePar(int* namechars, int* runchars, int* runbase, int* numchars, int* numbase);
void frnSetNamePar(int namechars, int runchars, int runbase, int numchars, int numbase);
void frnSetNameStrict(bool bStrict);
bool frnGetNameStrict();

int frnStrInc(std::string* s, int iBase, bool bInc);
bool frnHasQFRMExtension(const std::string& name);
bool frnIsQFRM(const std::string& name);

std::string frnBuildName(const std::string& root, const std::string& xstal, const std::string& job,
                         const std::string& set, const std::string& pre, const std::string& frameno,
                         const std::string& post, bool qfrm);
void frnBreakName(const std::string& name, std::string* root, std::string* xstal, std::string* job,
                  std::string* set, std::string* pre, std::string* frameno, std::string* post);

// 0 and the next (previous with bPrev) name of the series in *next, or the status code of
// FrnErrNoNext (72286221) or FrnErrNoPrev (72286222).
int frnNextName(const std::string& name, std::string* next, bool bPrev);

}  // namespace xrayc
