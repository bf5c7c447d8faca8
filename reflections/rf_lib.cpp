#include "reflections/rf_lib.h"

#include <algorithm>

void RfReflection::clear() {
    iHKLs = HKLs(0, 0, 0, 0, 0, 0);
    fI = 0.0f;
    fSigma = 0.0f;
    iBatNo = 0;
    std::fill(cosI, cosI + 3, 0.0f);
    std::fill(cosD, cosD + 3, 0.0f);
    status.clear();
    std::fill(xyzObs, xyzObs + 3, 0.0f);
    std::fill(xyzPred, xyzPred + 3, 0.0f);
    fCorLPAF = 0.0f;
    fCorrel = 0.0f;
    fAccumTime = 0.0f;
    fSwing = 0.0f;
    fRot = 0.0f;
    iAxis = 0;
    iSTL = 0;
    iPkSum = 0;
    iBgSum = 0;
    fRotRel = 0.0f;
    iCryst = 0;
    fPkFrac = 0.0f;
    iKey = 0;
    iMult = 0;
    fCorLorentz = 0.0f;
    fXYGeo = CoordXYGeo();
    fChi = 0.0f;
    fOtherAngle = 0.0f;
    iComponentNum = 0;
    std::fill(fHKL, fHKL + 3, 0.0f);
}
