// The image of one parameter file in memory: its life cycle (the defaults of a new image)
// and its accessors (modulation vectors, W(inv) matrices, result records, spatial table).
#include "crystal/krp_lib.h"

#include <cstring>
#include <string>
#include <vector>

#include "xrayc/tim_lib.h"

// ---- life cycle --------------------------------------------------------------------------

KRP::KRP() {
    init();
}

void KRP::copy(const KRP& other) {
    if (this != &other) *this = other;
}

void KRP::init() {
    m_bFilledFromPR = false;
    m_bHasSMAP = false;
    m_nComponents = 1;
    m_nSamples = 1;
    for (int i = 0; i < KRP_MAXSAMP; ++i) {
        m_bHasSymm[i] = false;
        m_nQVec[i] = 0;
        m_nLatVec[i] = 0;
        m_maxSubsystem[i] = 0;
        // Only sample 1 gets real defaults. The later samples get the not-given markers, which
        // endChecks in the reader replaces with the values of the sample before, so a file need
        // not repeat them.
        m_iCrySys[i] = i == 0 ? 1 : KRP_NOTGIVEN;
        m_iLattice[i] = i == 0 ? 0 : KRP_NOTGIVEN;
        m_fMosaicIP[i] = i == 0 ? 1.5f : KRP_FNOTGIVEN;
        m_fMosaicTP[i] = i == 0 ? 0.5f : KRP_FNOTGIVEN;
        m_sLaue[i] = i == 0 ? "1-" : "-9999";
        m_sPointGp[i] = i == 0 ? "1" : "-9999";
    }
    std::memset(m_faQVec, 0, sizeof m_faQVec);
    std::memset(m_faLatVec, 0, sizeof m_faLatVec);
    std::memset(m_faWInv, 0, sizeof m_faWInv);
    m_sProgram = "?";
    m_sVersion = "0.0";
    m_sKRPVer = "4.0";
    xrayc::timGetAsAscii(true, false, &m_sDate, true);
    xrayc::timGetAsAscii(false, true, &m_sTime);
    m_sCrystalID = "Unknown";
    m_sUser = "Unknown";
    m_sSite = "Unknown";
    m_sTitle = "Default KRP";
    m_sChem = "?";
    for (int c = 0; c < KRP_MAXCOMP; ++c) {
        m_iMap[c] = 1;
        const float cell[6] = {10, 10, 10, 90, 90, 90};
        for (int k = 0; k < 6; ++k) {
            m_faCell[c][k] = cell[k];
            m_faCellSD[c][k] = 0.01f;
            m_faDetPar[c][k] = 0;
        }
        m_fVol[c] = 1000.0f;
        // Follows from the default cell: each edge of 10 with an error of 0.01 adds 100 x 0.01 =
        // 1, the 90 degree angles add nothing, and the three edges combine to the square root of
        // 3.
        m_fVolSD[c] = 1.7320508f;
        for (int k = 0; k < 9; ++k) m_faOrt[c][k] = k % 4 == 0 ? 0.05f : 0.0f;
        m_fTthZero[c] = m_fOmgZero[c] = m_fChiZero[c] = 0;
        m_faTrans[c][0] = m_faTrans[c][1] = m_faTrans[c][2] = 0;
    }
    m_sTarget = "Mo";
    m_fAlphaBar = 0.71073f;
    m_fAlpha1 = 0.7093f;
    m_fAlpha2 = 0.71359f;
    m_fAlphaRatio = 2.0f;
    m_fKv = 50;
    m_fMa = 40;
    m_fTthMin = -85;
    m_fTthMax = 30;
    m_fOmgMin = m_fOmgMax = m_fPhiMin = m_fPhiMax = m_fChiMin = m_fChiMax = 0;
    m_fOmMTtMin = -193.5f;
    m_fOmMTtMax = 13.5f;
    m_sMorph = m_sDnsMet = m_sCColor = "?";
    m_sCSize1 = m_sCSize2 = m_sCSize3 = m_sDensity = m_sTemp = "?";
    m_fXCen = m_fYCen = 256;
    m_fDist = 5.0f;
    m_iFrameRows = m_iFrameCols = 512;
    for (int i = 0; i < KRP_NCIF; ++i) {
        m_CIF[i] = KrpCIF();
        // Slots 0 to 8 belong to sample numbers and 9 to 16 to file numbers 1 to 8, as in cifSlot.
        // m_isamp stays -1 until a setter stores a record in the slot.
        m_CIF[i].m_icomp = i > 8 ? 1 : 0;
        m_CIF[i].m_iinfile = i > 8 ? i - 8 : 0;
    }
    m_iZentTdNRefl = 0;
    m_fZentTdThMin = m_fZentTdThMax = m_fZentTdSlope = m_fZentTdInt = m_fZentTdMax = 0;
    m_pFaceArray.clear();
    m_pReflArray.clear();
    m_pSpinLines.clear();
    newSpatial("Unknown", "Unknown", 6.0f, 256, 256, 5.0f, 0, 512, 512, 1, 1, 56, 56);
}

// ---- accessors ---------------------------------------------------------------------------

void KRP::setNumComponents(int n) {
    m_nComponents = n < 1 ? 1 : n > KRP_MAXCOMP ? KRP_MAXCOMP : n;
}

void KRP::setNumSamples(int n) {
    m_nSamples = n < 1 ? 1 : n > KRP_MAXSAMP ? KRP_MAXSAMP : n;
}

int KRP::getLine(const std::vector<std::string>& v, int i, std::string* out) {
    if (i < 0 || i >= static_cast<int>(v.size())) {
        out->clear();
        return -1;
    }
    *out = v[static_cast<size_t>(i)];
    return 0;
}

// Appends to the sample's list and advances its count; -1 means that the list is full. ix turns an
// index outside 0 to 7 into 0, so such a call adds to sample 1 rather than failing.
int KRP::setQVec(const float* v, int s) {
    s = ix(s);
    if (m_nQVec[s] >= KRP_MAXQVEC) return -1;
    put(m_faQVec[s][m_nQVec[s]++], v, 3);
    return 0;
}

int KRP::setLatVec(const float* v, int s) {
    s = ix(s);
    if (m_nLatVec[s] >= KRP_MAXLATVEC) return -1;
    put(m_faLatVec[s][m_nLatVec[s]++], v, 6);
    return 0;
}

// The matrix has three rows plus one per q-vector, so the sample's q-vectors must be stored first.
// One q-vector gives n = 4 and needs nEl = 16; three give 6 and 36, which is exactly KRP_WINVSIZE.
int KRP::setWInv(const float* v, int nEl, int s) {
    s = ix(s);
    const int n = 3 + m_nQVec[s];
    if (nEl != n * n || m_maxSubsystem[s] >= KRP_MAXWINV) return -1;
    put(m_faWInv[s][m_maxSubsystem[s]++], v, nEl);
    return 0;
}

// Only the counts go to 0; the old numbers stay in the arrays, but the getters test the count
// first. This also changes the size that getWInv expects, so matrices stored before should be
// cleared with it.
void KRP::clearQVec() {
    for (int& n : m_nQVec) n = 0;
}

void KRP::clearLatVec() {
    for (int& n : m_nLatVec) n = 0;
}

void KRP::clearWInv() {
    for (int& n : m_maxSubsystem) n = 0;
}

int KRP::getQVec(float* v, int i, int s) const {
    s = ix(s);
    if (i < 0 || i >= m_nQVec[s]) return -1;
    put(v, m_faQVec[s][i], 3);
    return 0;
}

int KRP::getLatVec(float* v, int i, int s) const {
    s = ix(s);
    if (i < 0 || i >= m_nLatVec[s]) return -1;
    put(v, m_faLatVec[s][i], 6);
    return 0;
}

// Matrix 0 is the identity and is not stored, so iMat runs from 0 up to and including
// m_maxSubsystem, and matrix 1 sits at index 0. nEl is the room in v and may be larger than n * n.
int KRP::getWInv(float* v, int nEl, int iMat, int s) const {
    s = ix(s);
    const int n = 3 + m_nQVec[s];
    if (iMat < 0 || iMat > m_maxSubsystem[s] || n * n > nEl) return -1;
    if (iMat == 0) {
        // The diagonal elements lie n + 1 apart: for n = 4 at 0, 5, 10 and 15.
        for (int k = 0; k < n * n; ++k) v[k] = k % (n + 1) == 0 ? 1.0f : 0.0f;
    } else {
        put(v, m_faWInv[s][iMat - 1], n * n);
    }
    return 0;
}

namespace {

// Slot of a result record; -1 when a number lies outside 0 to 8.
int cifSlot(int isamp, int icomp, int iinfile) {
    if (isamp < 0 || isamp > 8 || icomp < 0 || icomp > 8 || iinfile < 0 || iinfile > 8) return -1;
    // A file number above 0 decides the slot alone: file 1 gives 9 and file 8 gives 16, the last
    // of the KRP_NCIF slots. The component number is checked but does not take part.
    return iinfile > 0 ? iinfile + 8 : isamp;
}

}  // namespace

// Numbers outside 0 to 8 drop the record without telling the caller. Only the fields of this
// record kind are written, so setZentGl and setZentMc can fill the rest of the same slot in any
// order.
void KRP::setZentOv(int isamp, int icomp, int iinfile, int n, int n2s, float thmax, float fracobs) {
    const int slot = cifSlot(isamp, icomp, iinfile);
    if (slot < 0) return;
    KrpCIF& r = m_CIF[slot];
    r.m_isamp = isamp;
    r.m_icomp = icomp;
    r.m_iinfile = iinfile;
    r.m_iZentOvNMeas = n;
    r.m_iZentOvN2S = n2s;
    r.m_fZentOvThMax = thmax;
    r.m_fZentOvFracObs = fracobs;
}

void KRP::setZentGl(int isamp, int icomp, int iinfile, int n, float thmin, float thmax) {
    const int slot = cifSlot(isamp, icomp, iinfile);
    if (slot < 0) return;
    KrpCIF& r = m_CIF[slot];
    r.m_isamp = isamp;
    r.m_icomp = icomp;
    r.m_iinfile = iinfile;
    r.m_iZentGlNRefl = n;
    r.m_fZentGlThMin = thmin;
    r.m_fZentGlThMax = thmax;
}

void KRP::setZentMc(int isamp, int icomp, int iinfile, bool bSim, int nsim, int nrefl, double mmic,
                    double smic) {
    const int slot = cifSlot(isamp, icomp, iinfile);
    if (slot < 0) return;
    KrpCIF& r = m_CIF[slot];
    r.m_isamp = isamp;
    r.m_icomp = icomp;
    r.m_iinfile = iinfile;
    r.m_bZentMcSimESDs = bSim;
    r.m_nZentMcSim = nsim;
    r.m_nZentMcRefl = nrefl;
    r.m_fZentMcMMic = static_cast<float>(mmic);
    r.m_fZentMcSMic = static_cast<float>(smic);
}

void KRP::newSpatial(const std::string& spatial, const std::string& flood, float version,
                     float xcen, float ycen, float dist, int nspa, int framerows, int framecols,
                     int nytiles, int nxtiles, int nsubrows, int nsubcols) {
    m_sSpatial = spatial;
    m_sFlood = flood;
    m_fSpaVersion = version;
    m_fSpaXCen = xcen;
    m_fSpaYCen = ycen;
    m_fSpaDist = dist;
    m_nSpaPerTable = nspa;
    m_iSpaFrameRows = framerows;
    m_iSpaFrameCols = framecols;
    m_nSpaRowTiles = nytiles;
    m_nSpaColTiles = nxtiles;
    m_nSpaSubRows = nsubrows;
    m_nSpaSubCols = nsubcols;
    // Room for four values per entry, all zero. A negative nspa such as KRP_NOTGIVEN gives an
    // empty table, which appendSpatialValue reports as full.
    m_pSpaArray.assign(static_cast<size_t>(nspa > 0 ? 4 * nspa : 0), 0.0f);
    m_nSpaArray = 0;
}

int KRP::appendSpatialValue(float val) {
    if (m_nSpaArray >= getSpaArrayMaxSize()) return -1;
    m_pSpaArray[static_cast<size_t>(m_nSpaArray++)] = val;
    return 0;
}

float KRP::getSpatialValue(int i) const {
    // An entry not filled yet reads as 0, just like a stored 0; getSpaArraySize tells them apart.
    if (i < 0 || i >= m_nSpaArray) return 0.0f;
    return m_pSpaArray[static_cast<size_t>(i)];
}
