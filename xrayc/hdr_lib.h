// Frame header: a buffer of 80-character item records (8-character label, 72-character value)
// with typed access to its items, the default header of a new frame and its transfer to disk.
#pragma once

#include <string>

namespace xrayc {

class XCFile;

// Size of the in-memory header buffer: 20 blocks of 512 bytes, of which 15 go to disk.
inline constexpr int frmHDRBUFSIZE = 10240;

// Label and value widths add up to the record size, 8 + 72 = 80. Records have no line ends or
// terminators between them.
inline constexpr int hdrMNEMSIZE = 8;
inline constexpr int hdrITEMCHARS = 72;
inline constexpr int hdrRECSIZE = 80;
// Records that go to disk: 96 * 80 = 7680 bytes, the same as 15 blocks of 512.
inline constexpr int hdrNRECORDS = 96;
inline constexpr int hdrCURRENT_VERSION = 12;
// The highest item number, not the number of items, which is one more because numbering starts at
// 0.
inline constexpr int hdrNITEMS = 91;
inline constexpr int hdrMAXTOKENS = 32;

// Values index the item table directly, so the order here must match the table's. They are not
// record numbers: TITLE takes eight records, and later items share records.
enum hdrItemNum {
    hdrNULL = -1,
    hdrFORMAT = 0,
    hdrVERSION,
    hdrHEADERBLOCKS,
    hdrTYPE,
    hdrSITE,
    hdrMODEL,
    hdrUSER,
    hdrSAMPLEID,
    hdrSETNAME,
    hdrRUN,
    hdrSAMPLENUM,
    hdrTITLE,
    hdrNCOUNTS,
    hdrNOVERFLOWS,
    hdrMINIMUM,
    hdrMAXIMUM,
    hdrNONTIME,
    hdrNLATE,
    hdrFILENAME,
    hdrCREATED,
    hdrCUMULATIVE,
    hdrELAPSED_REQ,
    hdrELAPSED_ACT,
    hdrOSCILLATE,
    hdrNSTEPS,
    hdrRANGE,
    hdrSTART,
    hdrINCREMENT,
    hdrNUMBER,
    hdrNFRAMES,
    hdrANGLES,
    hdrNOVER64K,
    hdrNPIXELBYTES,
    hdrNROWS,
    hdrNCOLUMNS,
    hdrWORDORDER,
    hdrLONGORDER,
    hdrTARGET,
    hdrSOURCEKV,
    hdrSOURCEMA,
    hdrFILTER,
    hdrCELL,
    hdrMATRIX,
    hdrLOWTEMP,
    hdrZOOM,
    hdrCENTER,
    hdrDISTANCE,
    hdrTRAILER,
    hdrCOMPRESS,
    hdrLINEAR,
    hdrPHD,
    hdrPREAMP,
    hdrCORRECTFILE,
    hdrWARPFILE,
    hdrWAVELENGTHS,
    hdrMAXXY,
    hdrAXIS,
    hdrENDING,
    hdrDETPAR,
    hdrLUT,
    hdrDISPLIM,
    hdrPROGRAM,
    hdrROTATE,
    hdrBITMASK,
    hdrOCTMASK,
    hdrESDCELL,
    hdrDETTYPE,
    hdrNEXP,
    hdrCCDPARM,
    hdrCHEM,
    hdrMORPH,
    hdrCCOLOR,
    hdrCSIZE,
    hdrDNSMET,
    hdrDARKNAME,
    hdrAUTORNGE,
    hdrZEROADJ,
    hdrXTRANS,
    hdrHKLXY,
    hdrAXES2,
    hdrENDING2,
    // From here on, apart from hdrFILTER2, the items are further views of records listed above,
    // with more values or as text. Putting one overwrites what the other views show.
    hdrNCOUNTS2,
    hdrLOWTEMP2,
    hdrNEXP2,
    hdrNEXP5,
    hdrNPIXELBYTES2,
    hdrNOVERFLOWS3,
    hdrFILTER2,
    hdrAUTORNGS,
    hdrCCDPARMS,
    hdrNROWS2,
    hdrNCOLUMNS2
};

// Typed access to one header buffer, either owned or borrowed from the caller. The accessors
// convert on each call and cache nothing, so changes made through data() are seen at once.
class XCHdr {
  public:
    XCHdr();
    explicit XCHdr(char* h);
    XCHdr(const std::string& title, int nrows, int ncols);
    XCHdr(const XCHdr& h);
    XCHdr& operator=(const XCHdr& h);
    ~XCHdr();

    // Points at the raw records, which are not NUL-terminated as a whole. An owned buffer is freed
    // by assignment and destruction, which leaves earlier pointers dangling.
    char* data() const { return m_pcHdrData; }
    void setDataPointer(void* p) { m_pcHdrData = static_cast<char*>(p); }

    // nvals is the room in val and must cover the item's full value count. The result is the
    // number of values actually found.
    int get(hdrItemNum item, int* val, int nvals) const;
    int get(hdrItemNum item, float* val, int nvals) const;
    int get(hdrItemNum item, double* val, int nvals) const;
    void get(hdrItemNum item, std::string* val, int lineno = 0) const;

    void put(hdrItemNum item, const int* val, int nvals);
    void put(hdrItemNum item, const float* val, int nvals);
    void put(hdrItemNum item, const double* val, int nvals);
    void put(hdrItemNum item, const std::string& val, int lineno = 0);
    // Single-value shorthands; an item that holds several values throws, as one value is too few.
    void put(hdrItemNum item, int v) { put(item, &v, 1); }
    void put(hdrItemNum item, float v) { put(item, &v, 1); }
    void put(hdrItemNum item, double v) { put(item, &v, 1); }

    int geti(hdrItemNum item) const;
    float getf(hdrItemNum item) const;
    double getd(hdrItemNum item) const;
    std::string gets(hdrItemNum item, int lineno = 0) const;

    void read(XCFile& f);
    void write(XCFile& f) const;
    void updateNumBlocks();
    void init(const std::string& title, int nrows, int ncols);
    void init(const XCFile& f, const std::string& title, int nrows, int ncols);

    int decodeDettype(std::string* sModel, float* fPixPerCm, float* fCmToGrid, bool* bCircular,
                      float* fBrass, float* fWinThick, bool* bAccurateTiming) const;
    bool isCircular() const;
    bool isAccurateTiming() const;
    float decodeFullScale() const;
    void decodeRows(int* nrows, int* ny_mosaic, int* ndyret, float* dzdy, int ndzdy) const;
    void decodeCols(int* ncols, int* nx_mosaic, int* ndxret, float* dzdx, int ndzdx) const;
    bool isVKT() const;
    bool isZUQ() const;
    bool isVintrel() const;

  private:
    char* m_pcHdrData = nullptr;
    // True when the buffer was allocated here and must be released with delete[]; false for one
    // handed in by the caller.
    bool m_bNew = false;
};

}  // namespace xrayc
