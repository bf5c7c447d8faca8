// The KRP parameter file: the in-memory image of one file (crystal components, samples,
// source, detector, result records, spatial table), its card reader and writer, the older
// one-component "._pr" reader, and whole-file helpers for sample maps and copies.
#pragma once

#include <string>
#include <vector>

#include "xrayc/fil_lib.h"
#include "xrayc/vec_lib.h"

constexpr int KRP_MAXCOMP = 8;
constexpr int KRP_MAXSAMP = 8;
constexpr int KRP_MAXQVEC = 3;
constexpr int KRP_MAXLATVEC = 32;
constexpr int KRP_MAXWINV = 3;
constexpr int KRP_WINVSIZE = 36;
constexpr int KRP_NCIF = 17;
constexpr int KRP_NCARDS = 140;
// Not-given markers of the file.
constexpr int KRP_NOTGIVEN = -9999;
constexpr float KRP_FNOTGIVEN = -9999.0f;

// Text writer handed through to the reader; accepted and not used.
typedef int (*PKRP_PUTSTRFUNC)(const std::string& line);

class KRP {
  public:
    // One result record (ZENTOV, ZENTGL and ZENTMC of one slot).
    struct KrpCIF {
        int m_iZentOvNMeas = 0;
        int m_iZentOvN2S = 0;
        float m_fZentOvThMax = 0;
        float m_fZentOvFracObs = 0;
        int m_iZentGlNRefl = 0;
        float m_fZentGlThMin = 0;
        float m_fZentGlThMax = 0;
        bool m_bZentMcSimESDs = false;
        int m_nZentMcSim = 0;
        int m_nZentMcRefl = 0;
        float m_fZentMcMMic = 0;
        float m_fZentMcSMic = 0;
        int m_isamp = -1;
        int m_icomp = 0;
        int m_iinfile = 0;
    };

    KRP();
    KRP(const KRP& other) = default;
    KRP& operator=(const KRP& other) = default;
    ~KRP() = default;

    void copy(const KRP& other);
    void init();

    // Reads a named file, waiting up to timeout seconds for it to appear; throws on failure.
    void read(const std::string& file, const std::string& dflt, PKRP_PUTSTRFUNC PUTSTR,
              double timeout);
    // Status of the last line read: -1 at the end of the file, else the system error number.
    int readKRP(xrayc::XCFile& f);
    // The older one-component file; 0 or -1 on success, else the system error number.
    int readPR(xrayc::XCFile& f);
    // Writes through a temporary beside the target; throws on failure, target untouched.
    void write(const std::string& file, const std::string& dflt, bool bDontAddSymm) const;
    void writeKRP(xrayc::XCFile& f, bool bDontAddSymm) const;

    // Counts and flags
    void setNumComponents(int n);
    void setNumSamples(int n);
    int getNumComponents() const { return m_nComponents; }
    int getNumSamples() const { return m_nSamples; }
    int getnQVec(int s) const { return m_nQVec[ix(s)]; }
    int getnLatVec(int s) const { return m_nLatVec[ix(s)]; }
    int getMaxSubsystem(int s) const { return m_maxSubsystem[ix(s)]; }
    bool getHasSymm(int s) const { return m_bHasSymm[ix(s)]; }
    bool getHasSMAP() const { return m_bHasSMAP; }
    bool getFilledFromPR() const { return m_bFilledFromPR; }
    const int* piMap() const { return m_iMap; }

    // Header texts
    void setProgram(const std::string& s) { m_sProgram = s; }
    void setVersion(const std::string& s) { m_sVersion = s; }
    void setKRPVer(const std::string& s) { m_sKRPVer = s; }
    void setDate(const std::string& s) { m_sDate = s; }
    void setTime(const std::string& s) { m_sTime = s; }
    void setCrystalID(const std::string& s) { m_sCrystalID = s; }
    void setUser(const std::string& s) { m_sUser = s; }
    void setSite(const std::string& s) { m_sSite = s; }
    void setTitle(const std::string& s) { m_sTitle = s; }
    void setChem(const std::string& s) { m_sChem = s; }
    const std::string& getProgram() const { return m_sProgram; }
    const std::string& getVersion() const { return m_sVersion; }
    const std::string& getKRPVer() const { return m_sKRPVer; }
    const std::string& getDate() const { return m_sDate; }
    const std::string& getTime() const { return m_sTime; }
    const std::string& getCrystalID() const { return m_sCrystalID; }
    const std::string& getUser() const { return m_sUser; }
    const std::string& getSite() const { return m_sSite; }
    const std::string& getTitle() const { return m_sTitle; }
    const std::string& getChem() const { return m_sChem; }

    // Per component
    void setCell(const float* v, int c) { put(m_faCell[ix(c)], v, 6); }
    void getCell(float* v, int c) const { put(v, m_faCell[ix(c)], 6); }
    void setCellSD(const float* v, int c) { put(m_faCellSD[ix(c)], v, 6); }
    void getCellSD(float* v, int c) const { put(v, m_faCellSD[ix(c)], 6); }
    void setVol(float v, int c) { m_fVol[ix(c)] = v; }
    float getVol(int c) const { return m_fVol[ix(c)]; }
    void setVolSD(float v, int c) { m_fVolSD[ix(c)] = v; }
    float getVolSD(int c) const { return m_fVolSD[ix(c)]; }
    void setOrt(const float* v, int c) { put(m_faOrt[ix(c)], v, 9); }
    void getOrt(float* v, int c) const { put(v, m_faOrt[ix(c)], 9); }
    void setTthZero(float v, int c) { m_fTthZero[ix(c)] = v; }
    float getTthZero(int c) const { return m_fTthZero[ix(c)]; }
    void setOmgZero(float v, int c) { m_fOmgZero[ix(c)] = v; }
    float getOmgZero(int c) const { return m_fOmgZero[ix(c)]; }
    void setChiZero(float v, int c) { m_fChiZero[ix(c)] = v; }
    float getChiZero(int c) const { return m_fChiZero[ix(c)]; }
    void setTrans(const float* v, int c) { put(m_faTrans[ix(c)], v, 3); }
    void getTrans(float* v, int c) const { put(v, m_faTrans[ix(c)], 3); }
    void setDetPar(const float* v, int c) { put(m_faDetPar[ix(c)], v, 6); }
    void getDetPar(float* v, int c) const { put(v, m_faDetPar[ix(c)], 6); }

    // Per sample
    void setCrySys(int v, int s) { m_iCrySys[ix(s)] = v; }
    int getCrySys(int s) const { return m_iCrySys[ix(s)]; }
    void setLattice(int v, int s) { m_iLattice[ix(s)] = v; }
    int getLattice(int s) const { return m_iLattice[ix(s)]; }
    void setMosaicIP(float v, int s) { m_fMosaicIP[ix(s)] = v; }
    float getMosaicIP(int s) const { return m_fMosaicIP[ix(s)]; }
    void setMosaicTP(float v, int s) { m_fMosaicTP[ix(s)] = v; }
    float getMosaicTP(int s) const { return m_fMosaicTP[ix(s)]; }
    void setLaue(const std::string& v, int s) { m_sLaue[ix(s)] = v; }
    const std::string& getLaue(int s) const { return m_sLaue[ix(s)]; }
    void setPointGp(const std::string& v, int s) { m_sPointGp[ix(s)] = v; }
    const std::string& getPointGp(int s) const { return m_sPointGp[ix(s)]; }

    // Modulation, centring and composite matrices; 0 when stored or copied, -1 when not.
    int setQVec(const float* v, int s);
    int setLatVec(const float* v, int s);
    int setWInv(const float* v, int nEl, int s);
    void clearQVec();
    void clearLatVec();
    void clearWInv();
    int getQVec(float* v, int i, int s) const;
    int getLatVec(float* v, int i, int s) const;
    int getWInv(float* v, int nEl, int iMat, int s) const;

    // Source, limits, description, detector
    void setTarget(const std::string& v) { m_sTarget = v; }
    const std::string& getTarget() const { return m_sTarget; }
    void setAlphaBar(float v) { m_fAlphaBar = v; }
    float getAlphaBar() const { return m_fAlphaBar; }
    void setAlpha1(float v) { m_fAlpha1 = v; }
    float getAlpha1() const { return m_fAlpha1; }
    void setAlpha2(float v) { m_fAlpha2 = v; }
    float getAlpha2() const { return m_fAlpha2; }
    void setAlphaRatio(float v) { m_fAlphaRatio = v; }
    float getAlphaRatio() const { return m_fAlphaRatio; }
    void setKv(float v) { m_fKv = v; }
    float getKv() const { return m_fKv; }
    void setMa(float v) { m_fMa = v; }
    float getMa() const { return m_fMa; }
    void setTthMin(float v) { m_fTthMin = v; }
    float getTthMin() const { return m_fTthMin; }
    void setTthMax(float v) { m_fTthMax = v; }
    float getTthMax() const { return m_fTthMax; }
    void setOmgMin(float v) { m_fOmgMin = v; }
    float getOmgMin() const { return m_fOmgMin; }
    void setOmgMax(float v) { m_fOmgMax = v; }
    float getOmgMax() const { return m_fOmgMax; }
    void setPhiMin(float v) { m_fPhiMin = v; }
    float getPhiMin() const { return m_fPhiMin; }
    void setPhiMax(float v) { m_fPhiMax = v; }
    float getPhiMax() const { return m_fPhiMax; }
    void setChiMin(float v) { m_fChiMin = v; }
    float getChiMin() const { return m_fChiMin; }
    void setChiMax(float v) { m_fChiMax = v; }
    float getChiMax() const { return m_fChiMax; }
    void setOmMTtMin(float v) { m_fOmMTtMin = v; }
    float getOmMTtMin() const { return m_fOmMTtMin; }
    void setOmMTtMax(float v) { m_fOmMTtMax = v; }
    float getOmMTtMax() const { return m_fOmMTtMax; }
    void setMorph(const std::string& v) { m_sMorph = v; }
    const std::string& getMorph() const { return m_sMorph; }
    void setDnsMet(const std::string& v) { m_sDnsMet = v; }
    const std::string& getDnsMet() const { return m_sDnsMet; }
    void setCColor(const std::string& v) { m_sCColor = v; }
    const std::string& getCColor() const { return m_sCColor; }
    void setCSize1(const std::string& v) { m_sCSize1 = v; }
    const std::string& getCSize1() const { return m_sCSize1; }
    void setCSize2(const std::string& v) { m_sCSize2 = v; }
    const std::string& getCSize2() const { return m_sCSize2; }
    void setCSize3(const std::string& v) { m_sCSize3 = v; }
    const std::string& getCSize3() const { return m_sCSize3; }
    void setDensity(const std::string& v) { m_sDensity = v; }
    const std::string& getDensity() const { return m_sDensity; }
    void setTemp(const std::string& v) { m_sTemp = v; }
    const std::string& getTemp() const { return m_sTemp; }
    void setXCen(float v) { m_fXCen = v; }
    float getXCen() const { return m_fXCen; }
    void setYCen(float v) { m_fYCen = v; }
    float getYCen() const { return m_fYCen; }
    void setDist(float v) { m_fDist = v; }
    float getDist() const { return m_fDist; }
    void setFrameRows(int v) { m_iFrameRows = v; }
    int getFrameRows() const { return m_iFrameRows; }
    void setFrameCols(int v) { m_iFrameCols = v; }
    int getFrameCols() const { return m_iFrameCols; }

    // Result records, stored in slot iinfile + 8 when iinfile > 0, else in slot isamp.
    void setZentOv(int isamp, int icomp, int iinfile, int n, int n2s, float thmax, float fracobs);
    void setZentGl(int isamp, int icomp, int iinfile, int n, float thmin, float thmax);
    void setZentMc(int isamp, int icomp, int iinfile, bool bSim, int nsim, int nrefl, double mmic,
                   double smic);
    void setZentTdNRefl(int v) { m_iZentTdNRefl = v; }
    int getZentTdNRefl() const { return m_iZentTdNRefl; }
    void setZentTdThMin(float v) { m_fZentTdThMin = v; }
    float getZentTdThMin() const { return m_fZentTdThMin; }
    void setZentTdThMax(float v) { m_fZentTdThMax = v; }
    float getZentTdThMax() const { return m_fZentTdThMax; }
    void setZentTdSlope(float v) { m_fZentTdSlope = v; }
    float getZentTdSlope() const { return m_fZentTdSlope; }
    void setZentTdInt(float v) { m_fZentTdInt = v; }
    float getZentTdInt() const { return m_fZentTdInt; }
    void setZentTdMax(float v) { m_fZentTdMax = v; }
    float getZentTdMax() const { return m_fZentTdMax; }

    // Text lists; a get out of range gives the empty text and -1.
    void clearFaceArray() { m_pFaceArray.clear(); }
    void addFaceArray(const std::string& s) { m_pFaceArray.push_back(s); }
    int getNFaceArray() const { return static_cast<int>(m_pFaceArray.size()); }
    int getFaceArray(int i, std::string* out) const { return getLine(m_pFaceArray, i, out); }
    void clearReflArray() { m_pReflArray.clear(); }
    void addReflArray(const std::string& s) { m_pReflArray.push_back(s); }
    int getNReflArray() const { return static_cast<int>(m_pReflArray.size()); }
    int getReflArray(int i, std::string* out) const { return getLine(m_pReflArray, i, out); }
    void clearSpinLines() { m_pSpinLines.clear(); }
    void addSpinLine(const std::string& s) { m_pSpinLines.push_back(s); }
    int getNSpinLines() const { return static_cast<int>(m_pSpinLines.size()); }
    int getSpinLine(int i, std::string* out) const { return getLine(m_pSpinLines, i, out); }

    // Spatial table
    void newSpatial(const std::string& spatial, const std::string& flood, float version, float xcen,
                    float ycen, float dist, int nspa, int framerows, int framecols, int nytiles,
                    int nxtiles, int nsubrows, int nsubcols);
    // 0 when stored, -1 when the table is full.
    int appendSpatialValue(float val);
    float getSpatialValue(int i) const;
    int getSpaArraySize() const { return m_nSpaArray; }
    int getSpaArrayMaxSize() const { return static_cast<int>(m_pSpaArray.size()); }
    const std::string& getSpatial() const { return m_sSpatial; }
    const std::string& getFlood() const { return m_sFlood; }
    float getSpaVersion() const { return m_fSpaVersion; }
    float getSpaXCen() const { return m_fSpaXCen; }
    float getSpaYCen() const { return m_fSpaYCen; }
    float getSpaDist() const { return m_fSpaDist; }
    int getSpaPerTable() const { return m_nSpaPerTable; }
    int getSpaFrameRows() const { return m_iSpaFrameRows; }
    int getSpaFrameCols() const { return m_iSpaFrameCols; }
    int getSpaRowTiles() const { return m_nSpaRowTiles; }
    int getSpaColTiles() const { return m_nSpaColTiles; }
    int getSpaSubRows() const { return m_nSpaSubRows; }
    int getSpaSubCols() const { return m_nSpaSubCols; }

    // The members, in the file's terms; index 0 of a per-component or per-sample array is
    // component (sample) 1. The sample model reads and writes them directly.
    bool m_bFilledFromPR;
    bool m_bHasSymm[KRP_MAXSAMP];
    bool m_bHasSMAP;
    int m_nComponents;
    int m_nSamples;
    int m_nQVec[KRP_MAXSAMP];
    int m_nLatVec[KRP_MAXSAMP];
    int m_maxSubsystem[KRP_MAXSAMP];
    int m_iMap[KRP_MAXCOMP];
    std::string m_sProgram, m_sVersion, m_sKRPVer, m_sDate, m_sTime;
    std::string m_sCrystalID, m_sUser, m_sSite, m_sTitle, m_sChem;
    float m_faCell[KRP_MAXCOMP][6];
    float m_faCellSD[KRP_MAXCOMP][6];
    float m_fVol[KRP_MAXCOMP];
    float m_fVolSD[KRP_MAXCOMP];
    float m_faOrt[KRP_MAXCOMP][9];  // column by column: (row r, column c) at r + 3c
    float m_fTthZero[KRP_MAXCOMP];
    float m_fOmgZero[KRP_MAXCOMP];
    float m_fChiZero[KRP_MAXCOMP];
    float m_faTrans[KRP_MAXCOMP][3];
    float m_faQVec[KRP_MAXSAMP][KRP_MAXQVEC][3];
    float m_faLatVec[KRP_MAXSAMP][KRP_MAXLATVEC][6];
    float m_faWInv[KRP_MAXSAMP][KRP_MAXWINV][KRP_WINVSIZE];
    std::string m_sTarget;
    float m_fAlphaBar, m_fAlpha1, m_fAlpha2, m_fAlphaRatio, m_fKv, m_fMa;
    float m_fTthMin, m_fTthMax, m_fOmgMin, m_fOmgMax, m_fPhiMin, m_fPhiMax;
    float m_fChiMin, m_fChiMax, m_fOmMTtMin, m_fOmMTtMax;
    std::string m_sMorph, m_sDnsMet, m_sCColor, m_sCSize1, m_sCSize2, m_sCSize3;
    std::string m_sDensity, m_sTemp;
    float m_fXCen, m_fYCen;  // frame pixels; the file's y runs the other way
    float m_fDist;
    int m_iFrameRows, m_iFrameCols;
    float m_faDetPar[KRP_MAXCOMP][6];  // y-centre term with the file's sign reversed
    int m_iCrySys[KRP_MAXSAMP];
    int m_iLattice[KRP_MAXSAMP];
    float m_fMosaicIP[KRP_MAXSAMP];
    float m_fMosaicTP[KRP_MAXSAMP];
    std::string m_sLaue[KRP_MAXSAMP];
    std::string m_sPointGp[KRP_MAXSAMP];
    KrpCIF m_CIF[KRP_NCIF];
    int m_iZentTdNRefl;
    float m_fZentTdThMin, m_fZentTdThMax, m_fZentTdSlope, m_fZentTdInt, m_fZentTdMax;
    std::vector<std::string> m_pFaceArray;
    std::vector<std::string> m_pReflArray;
    std::string m_sSpatial, m_sFlood;
    float m_fSpaVersion, m_fSpaXCen, m_fSpaYCen, m_fSpaDist;
    int m_nSpaPerTable;
    int m_iSpaFrameRows, m_iSpaFrameCols;
    int m_nSpaRowTiles, m_nSpaColTiles;
    int m_nSpaSubRows, m_nSpaSubCols;
    std::vector<float> m_pSpaArray;  // room for 4 x m_nSpaPerTable values
    int m_nSpaArray;
    std::vector<std::string> m_pSpinLines;

  private:
    static int ix(int i) { return i < 0 || i >= KRP_MAXCOMP ? 0 : i; }
    static void put(float* to, const float* from, int n) {
        for (int k = 0; k < n; ++k) to[k] = from[k];
    }
    static int getLine(const std::vector<std::string>& v, int i, std::string* out);
};

// Crystal systems and lattice centrings between codes and the file's texts.
std::string krpCrystalSystemToText(int code);
std::string krpLatticeCenToText(int code);
int krpCrystalSystemToNum(const std::string& text);
int krpLatticeCenToNum(const std::string& text);
// 0-based component (sample) index a card of the card table addresses.
int krp_get_component(int card);

// The SMAP card of one file: 0 when read, -1 when the file has none; throws otherwise.
int krpReadSampleMap(const std::string& file, const std::string& dflt, xrayc::XCVector<int>& imap);
// The common sample map of a comma-separated list of files; the number of leading non-zero
// entries. Throws when a file has none or the maps differ.
int krpGetSampleMaps(const std::string& sList, xrayc::XCVector<int>& vSMap);
// Copies a ".krp" (or ".spin") file by reading and writing it; 0, or -1 with errstr set.
int krpCopyFile(const std::string& oldname, const std::string& olddflt, const std::string& newname,
                const std::string& newdflt, PKRP_PUTSTRFUNC PUTSTR, std::string& errstr);
