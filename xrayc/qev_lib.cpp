// The legacy QEVRAN frame's mailbox. The module's state is one record, s_qev (QevState): the
// mailbox last built, written by qevFromHeader.
#include "xrayc/qev_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "xrayc/byt_lib.h"
#include "xrayc/err_lib.h"
#include "xrayc/img_lib.h"
#include "xrayc/str_lib.h"
#include "xrayc/tim_lib.h"

namespace xrayc {

namespace {

const std::string Facility = "QEV";
constexpr int FacilityNumber = 1102;
constexpr int DbgLevel = 10;

// Base of the module's exceptions. The subclasses go through the message form and differ by code
// (1, 10, 11 and 12), so a catcher can tell them apart by type or by number.
class QevErr : public XCErr {
  public:
    // The system-error form, for failed reads and writes.
    explicit QevErr(int line) { set(Facility, line, DbgLevel); }
    QevErr(int ier, int line, const std::string& msg) {
        set(FacilityNumber, ier, msg, Facility, line, DbgLevel);
    }
};
class QevErrQev32 : public QevErr {
  public:
    // Thrown for pixels too wide for the format and also for an overflow intensity that does not
    // fit the table's 16-bit field.
    explicit QevErrQev32(int line)
        : QevErr(1, line, "Attempt 32-bit pixels or overflow > 64K in QEVRAN V1 format") {}
};
class QevErrQevFmt : public QevErr {
  public:
    explicit QevErrQevFmt(int line) : QevErr(10, line, "Unrecognized QEVRAN frame format") {}
};
// Counts and sizes of a header that no QEVRAN frame can have: reading or writing them would
// run outside the caller's buffers, or write a file that reads back as another image.
class QevErrBadSize : public QevErr {
  public:
    explicit QevErrBadSize(int line)
        : QevErr(11, line, "QEVRAN frame size, pixel width or overflow count out of range") {}
};
class QevErrShort : public QevErr {
  public:
    explicit QevErrShort(int line) : QevErr(12, line, "QEVRAN frame file ends early") {}
};

typedef XCFrameBase::ovflow_entry_tag OvEntry;

// Two bytes of intensity followed by four of pixel offset, packed. A struct of the two would
// normally be padded to eight bytes, so entries are copied field by field.
constexpr int kTableEntryBytes = 6;
constexpr int kMaxOverflows = 4096;

struct QevState {
    char mbx[qevMAILBOX_SIZE] = {};  // the mailbox qevFromHeader hands out
};

// Shared by the whole process and without a lock: each qevFromHeader call overwrites the mailbox
// that earlier callers still point to.
QevState s_qev;

// Reverses the byte order, so 0x00000010 becomes 0x10000000; applying it twice gives the value
// back.
uint32_t swap32(uint32_t v) {
    return ((v & 0xFFu) << 24) | ((v & 0xFF00u) << 8) | ((v >> 8) & 0xFF00u) | (v >> 24);
}
// The shift works on a promoted int, and the cast drops what passes bit 15: 0x1234 gives 0x123412,
// cut to 0x3412.
uint16_t swap16(uint16_t v) {
    return static_cast<uint16_t>((v << 8) | (v >> 8));
}

// Reads an integer of iSize bytes (2: unsigned 16-bit, 4: signed 32-bit) at mb and stores it
// into item unless item is hdrNULL.
int frPcs(XCHdr& h, const char* mb, hdrItemNum item, int iSize, bool bSwap) {
    int v = 0;
    if (iSize == 2) {
        uint16_t w;
        std::memcpy(&w, mb, 2);
        v = bSwap ? swap16(w) : w;
    } else {
        uint32_t w;
        std::memcpy(&w, mb, 4);
        // The signed cast keeps negative words: 0xFFFFFC18 comes back as -1000, an angle of -10.00
        // degrees in hundredths.
        v = static_cast<int32_t>(bSwap ? swap32(w) : w);
    }
    if (item != hdrNULL) h.put(item, v);
    return v;
}

void toPcs(char* mb, int iVal, int iSize, bool bSwap) {
    if (iSize == 2) {
        // Only the low 16 bits are kept, so a value outside the field's range wraps: 70000 is
        // stored as 4464.
        uint16_t w = static_cast<uint16_t>(iVal);
        if (bSwap) w = swap16(w);
        std::memcpy(mb, &w, 2);
    } else {
        uint32_t w = static_cast<uint32_t>(iVal);
        if (bSwap) w = swap32(w);
        std::memcpy(mb, &w, 4);
    }
}

void toPcs(const XCHdr& h, char* mb, hdrItemNum item, int iSize, bool bSwap) {
    toPcs(mb, h.geti(item), iSize, bSwap);
}

// A real stored as an integer: value times scale rounded to the nearest integer, halves away
// from zero, held to the 32-bit range. Adding 0.5 and truncating would store -10.00 degrees as
// -999 hundredths.
int realToInt(double v, double scale) {
    const double x = v * scale;
    const double r = x < 0.0 ? x - 0.5 : x + 0.5;
    // Written as a negated comparison so that NaN, which fails every comparison, also ends here
    // instead of reaching the cast, where it would be undefined behaviour.
    if (!(r > -2147483648.0)) return std::numeric_limits<int>::min();
    if (r >= 2147483647.0) return std::numeric_limits<int>::max();
    return static_cast<int>(r);
}

// Reversing the whole array moves pixel i to rows * cols - 1 - i, which turns the image by 180
// degrees. A second call undoes it, and the restore step of qevWrite relies on that.
template <class T>
void qevFlipXY(T* buf, int nrows, int ncols) {
    std::reverse(buf, buf + static_cast<int64_t>(nrows) * ncols);
}

void flipPixels(void* buf, int b, int nrows, int ncols) {
    if (b == 4) {
        qevFlipXY(static_cast<uint32_t*>(buf), nrows, ncols);
    } else if (b == 2) {
        qevFlipXY(static_cast<uint16_t*>(buf), nrows, ncols);
    } else {
        qevFlipXY(static_cast<uint8_t*>(buf), nrows, ncols);
    }
}

// One-byte pixels have no byte order, so they pass through unchanged.
void swapPixels(void* buf, int b, int64_t npix) {
    if (b == 2) {
        bytSwap2(buf, static_cast<int>(npix));
    } else if (b == 4) {
        bytSwap4(buf, static_cast<int>(npix));
    }
}

double reduce360(double a) {
    // fmod keeps the sign of its argument, so -10 stays -10 and needs the added turn to become
    // 350.
    double r = std::fmod(a, 360.0);
    if (r < 0.0) r += 360.0;
    // A tiny negative remainder such as -1e-20 plus 360 rounds to exactly 360, which would fall
    // outside the range [0, 360).
    return r >= 360.0 ? 0.0 : r;
}

// The double parameter turns the int that frPcs returns into a real before put sees it.
void putReal(XCHdr& h, hdrItemNum item, double v) {
    h.put(item, v);
}

// Header values of a frame that must describe buffers the caller really has.
struct QevGeom {
    int n;
    int rows;
    int cols;
    // Bytes per pixel, copied here without a check; the callers decide which widths they accept.
    int b;
    int64_t npix;
};

// Takes the caller's line so that the exception points at the read or write that failed, not at
// this helper.
QevGeom geometry(const XCHdr& h, int line) {
    QevGeom g{};
    g.n = h.geti(hdrNOVERFLOWS);
    g.rows = h.geti(hdrNROWS);
    g.cols = h.geti(hdrNCOLUMNS);
    g.b = h.geti(hdrNPIXELBYTES);
    if (g.n < 0 || g.n > kMaxOverflows || g.rows < 1 || g.cols < 1) throw QevErrBadSize(line);
    g.npix = static_cast<int64_t>(g.rows) * g.cols;
    // The read, write and swap helpers narrow their counts to int, hence a limit reckoned at four
    // bytes a pixel: a 23170-square frame passes and a 23171-square one is refused.
    if (g.npix * 4 > std::numeric_limits<int>::max()) throw QevErrBadSize(line);
    return g;
}

void readExact(XCFile& f, void* p, int64_t n) {
    if (n <= 0) return;
    int nret = 0;
    const int r = f.read(p, static_cast<int>(n), &nret);
    // A read that succeeds but delivers fewer bytes than asked counts as an early end of file, as
    // does a result of -1; other codes become the system-error form.
    if (r == -1 || (r == 0 && nret != n)) throw QevErrShort(__LINE__);
    if (r != 0) throw QevErr(__LINE__);
}

void writeExact(XCFile& f, const void* p, int64_t n) {
    if (n <= 0) return;
    int nret = 0;
    if (f.write(p, static_cast<int>(n), &nret) != 0 || nret != n) throw QevErr(__LINE__);
}

}  // namespace

// The same buffer qevFromHeader returns; it is all zero until the first mailbox has been built.
char* getMbx() {
    return s_qev.mbx;
}

// Rebuilds h from a raw mailbox: the first word reveals the byte order, h is reset to defaults,
// then each known word is converted to header units. The words sit at fixed byte offsets, and mb
// must be readable up to byte 951 at least.
void qevToHeader(const char* mb, XCHdr& h) {
    int32_t w0;
    std::memcpy(&w0, mb, 4);
    const bool plain = (w0 == 8 || w0 == 16);
    const bool swapped = (w0 == 0x08000000 || w0 == 0x10000000);
    // Checked before h is reset, so an unrecognised mailbox leaves the caller's header as it was.
    // The swapped codes are 8 and 16 with their bytes reversed.
    if (!plain && !swapped) throw QevErrQevFmt(__LINE__);
    const bool sw = swapped;

    h.init("Converted PCS frame", 512, 512);
    // Stored as read, not normalised, because qevRead looks at this value again to decide whether
    // the table and pixels need swapping.
    h.put(hdrFORMAT, static_cast<int>(w0));
    if (w0 == 16 || w0 == 0x10000000) h.put(hdrNPIXELBYTES, 2);
    if (bytIsLE() && sw) {
        h.put(hdrWORDORDER, 1);
        h.put(hdrLONGORDER, 1);
    }

    // One word serves both dimensions. A zero or smaller size is raised to 512, which is why
    // qevFromHeader refuses frames below that.
    const int rows = std::max(frPcs(h, mb + 28, hdrNULL, 4, sw), 512);
    h.put(hdrNROWS, rows);
    h.put(hdrNCOLUMNS, rows);

    const int zoom = frPcs(h, mb + 36, hdrNULL, 4, sw);
    if (zoom > 1) {
        double z[3] = {0.5, 0.5, static_cast<double>(zoom)};
        switch (frPcs(h, mb + 40, hdrNULL, 4, sw)) {
            case 1:
                z[0] = 0.25, z[1] = 0.25;
                break;
            case 2:
                z[0] = 0.75, z[1] = 0.25;
                break;
            case 3:
                z[0] = 0.25, z[1] = 0.75;
                break;
            case 4:
                z[0] = 0.75, z[1] = 0.75;
                break;
            default:  // 0, and quadrants no writer produces: the centre
                break;
        }
        h.put(hdrZOOM, z, 3);
    }

    int counts[2] = {frPcs(h, mb + 44, hdrNULL, 4, sw), 0};
    h.put(hdrNCOUNTS2, counts, 2);
    frPcs(h, mb + 48, hdrNOVERFLOWS, 4, sw);
    frPcs(h, mb + 52, hdrNOVER64K, 4, sw);
    frPcs(h, mb + 56, hdrMAXIMUM, 4, sw);
    // The file's rows are counted from the other end of the turned image.
    double maxxy[2] = {static_cast<double>(rows) - frPcs(h, mb + 60, hdrNULL, 4, sw) - 1,
                       static_cast<double>(rows) - frPcs(h, mb + 64, hdrNULL, 4, sw) - 1};
    h.put(hdrMAXXY, maxxy, 2);
    frPcs(h, mb + 72, hdrNONTIME, 4, sw);
    frPcs(h, mb + 76, hdrNLATE, 4, sw);
    // Held unsigned so that the right shifts bring in no sign bits. The date has the year in its
    // upper half and the day of the year in its lower half; the time has hours in the top byte,
    // then minutes, then seconds.
    const uint32_t date = static_cast<uint32_t>(frPcs(h, mb + 80, hdrNULL, 4, sw));
    const uint32_t time = static_cast<uint32_t>(frPcs(h, mb + 84, hdrNULL, 4, sw));
    const double elapsed = frPcs(h, mb + 92, hdrNULL, 4, sw) * 0.01;
    putReal(h, hdrELAPSED_REQ, elapsed);
    putReal(h, hdrELAPSED_ACT, elapsed);
    putReal(h, hdrCUMULATIVE, elapsed);
    frPcs(h, mb + 108, hdrNUMBER, 4, sw);

    // The field may fill all 16 bytes without a terminator, so the length is bounded.
    const std::string fname(mb + 512, strnlen(mb + 512, 16));
    h.put(hdrFILENAME, fname);
    // A numeric suffix, such as 012 in a name ending in .012, overrides the number taken from word
    // 108. qevFromHeader leaves that word zero, so for its files the suffix is the only source.
    const size_t dot = fname.rfind('.');
    if (dot != std::string::npos && dot + 1 < fname.size()) {
        int number = 0;
        if (strToIChecked(fname.substr(dot + 1), &number, 10) == 0) h.put(hdrNUMBER, number);
    }
    h.put(hdrSAMPLEID, std::string(mb + 768, strnlen(mb + 768, 8)));

    frPcs(h, mb + 840, hdrRUN, 2, sw);
    putReal(h, hdrSOURCEKV, frPcs(h, mb + 842, hdrNULL, 2, sw));
    putReal(h, hdrSOURCEMA, frPcs(h, mb + 844, hdrNULL, 2, sw));
    // The width is kept in sixtieths of a degree: 30 means 0.5.
    const double width = frPcs(h, mb + 848, hdrNULL, 2, sw) / 60.0;
    frPcs(h, mb + 850, hdrNFRAMES, 2, sw);

    const double omega = reduce360(frPcs(h, mb + 876, hdrNULL, 4, sw) * 0.01);
    const double chi = reduce360(frPcs(h, mb + 880, hdrNULL, 4, sw) * 0.01);
    const double phi = reduce360(frPcs(h, mb + 884, hdrNULL, 4, sw) * 0.01);
    // Replaces the requested time that was first filled from the word at 92.
    putReal(h, hdrELAPSED_REQ, frPcs(h, mb + 928, hdrNULL, 4, sw) * 0.01);
    // Old files hold the distance in units of 1e-5 cm, newer ones in 1e-4 cm.
    double dist = frPcs(h, mb + 936, hdrNULL, 4, sw) * 0.0001;
    if (dist > 75.0) dist *= 0.1;
    putReal(h, hdrDISTANCE, dist);
    const double tth = frPcs(h, mb + 948, hdrNULL, 4, sw) * 0.01;
    double angles[4] = {tth, omega, phi, chi};
    h.put(hdrANGLES, angles, 4);
    h.put(hdrOSCILLATE, 1);

    int month = 0, day = 0;
    timCvtFromDayOfYear(static_cast<int>(date & 0xFFFFu), static_cast<int>(date >> 16), &month,
                        &day);
    char created[64];
    std::snprintf(created, sizeof(created), "%02d/%02d/%02d %02d:%02d:%02d", month, day,
                  static_cast<int>((date >> 16) % 100u), static_cast<int>(time >> 24),
                  static_cast<int>((time >> 16) & 0xFFu), static_cast<int>(time & 0xFFu));
    h.put(hdrCREATED, std::string(created));

    // The axis is inferred from the angles: if chi or omega is at least 0.01 degrees away from
    // zero, going round either way, omega (2) is taken as the scan axis, otherwise phi (3). The
    // value also indexes the angle arrays once reduced by one.
    auto scanned = [](double a) { return a >= 0.01 && a <= 359.99; };
    const int axis = (scanned(chi) || scanned(omega)) ? 2 : 3;
    h.put(hdrAXIS, axis);
    putReal(h, hdrSTART, angles[axis - 1]);
    double ending[4] = {tth, omega, phi, chi};
    // Only the scan axis moves: with omega 30 and a width of 0.5, the start is 30 and the ending
    // omega 30.5, while the other angles stay equal.
    ending[axis - 1] += width;
    h.put(hdrENDING, ending, 4);
    putReal(h, hdrINCREMENT, width);
    putReal(h, hdrRANGE, width);
}

// Builds the mailbox in the shared record and returns a pointer into it, so the caller must use or
// copy it before the next call. The pixel width and frame shape are checked before words are
// stored, but after the record has been cleared.
char* qevFromHeader(const XCHdr& h) {
    char(&mbx)[qevMAILBOX_SIZE] = s_qev.mbx;
    // Words not set below must read as zero, and nothing may remain from the previous frame. The
    // text fields also take their terminators from this.
    std::memset(mbx, 0, sizeof(mbx));
    const bool sw = bytIsLE();  // the mailbox is always big-endian
    const int b = h.geti(hdrNPIXELBYTES);
    if (b > 2) throw QevErrQev32(__LINE__);
    // The mailbox holds one size for rows and columns, and readers take at least 512: any
    // other frame would be written as a file that reads back wrong.
    const int rows = h.geti(hdrNROWS);
    if (rows != h.geti(hdrNCOLUMNS) || rows < 512) throw QevErrBadSize(__LINE__);

    toPcs(mbx + 0, b == 2 ? 16 : 8, 4, sw);
    toPcs(mbx + 12, 4096, 4, sw);
    toPcs(mbx + 16, 20480, 4, sw);
    toPcs(mbx + 20, 36864, 4, sw);
    toPcs(mbx + 24, 561152, 4, sw);
    toPcs(mbx + 28, rows, 4, sw);
    // Integer division: 2 for 512 rows, 1 for 1024 and 0 for anything larger.
    toPcs(mbx + 32, 1024 / rows, 4, sw);

    double zoom[3] = {0.5, 0.5, 1.0};
    h.get(hdrZOOM, zoom, 3);
    toPcs(mbx + 36, realToInt(zoom[2], 1.0), 4, sw);
    int quadrant;
    if (zoom[0] >= 0.499) {
        quadrant = zoom[1] >= 0.499 ? 1 : 2;
    } else {
        quadrant = zoom[1] >= 0.499 ? 4 : 3;
    }
    toPcs(mbx + 40, quadrant, 4, sw);
    toPcs(h, mbx + 44, hdrNCOUNTS, 4, sw);
    toPcs(h, mbx + 48, hdrNOVERFLOWS, 4, sw);
    toPcs(h, mbx + 52, hdrNOVER64K, 4, sw);
    toPcs(h, mbx + 56, hdrMAXIMUM, 4, sw);
    double maxxy[2] = {0.0, 0.0};
    if (h.geti(hdrVERSION) >= 2) h.get(hdrMAXXY, maxxy, 2);
    // Counted from the opposite end, mirroring qevToHeader: in a 512-row frame column 10 is stored
    // as 501 and read back as 10.
    toPcs(mbx + 60, realToInt(rows - 1 - maxxy[0], 1.0), 4, sw);
    toPcs(mbx + 64, realToInt(rows - 1 - maxxy[1], 1.0), 4, sw);
    toPcs(mbx + 68, 100, 4, sw);
    toPcs(h, mbx + 72, hdrNONTIME, 4, sw);
    toPcs(h, mbx + 76, hdrNLATE, 4, sw);

    // CREATED is month/day/year hour:minute:second; fields that cannot be read keep the
    // defaults, and the first unreadable one ends the scan.
    int fields[6] = {1, 1, 70, 0, 0, 0};
    {
        std::istringstream ss(h.gets(hdrCREATED));
        for (int k = 0; k < 6; ++k) {
            int v;
            if (!(ss >> v)) break;
            fields[k] = v;
            // No separator is read after the year or the seconds. The blank before the hour is
            // skipped by the next number, whereas reading a character here would swallow the
            // hour's first digit.
            if (k != 2 && k != 5) {
                char sep;
                if (!(ss >> sep)) break;
            }
        }
    }
    // The month indexes the calendar table; the header is outside input.
    const int month = (fields[0] >= 1 && fields[0] <= 12) ? fields[0] : 1;
    int doy = 0;
    timCvtToDayOfYear(month, fields[1], fields[2], &doy);
    const uint32_t date = static_cast<uint32_t>(fields[2]) * 65536u + static_cast<uint32_t>(doy);
    // Hours, minutes and seconds go into separate bit fields: 10:20:30 becomes 169082910.
    const uint32_t time = static_cast<uint32_t>(fields[3]) * 16777216u +
                          static_cast<uint32_t>(fields[4]) * 65536u +
                          static_cast<uint32_t>(fields[5]);
    toPcs(mbx + 80, static_cast<int>(date), 4, sw);
    toPcs(mbx + 84, static_cast<int>(time), 4, sw);
    // The exposure goes to both words: the reader here takes it from 92, other readers of
    // these files from 96.
    const int elapsedAct = realToInt(h.getd(hdrELAPSED_ACT), 100.0);
    toPcs(mbx + 92, elapsedAct, 4, sw);
    toPcs(mbx + 96, elapsedAct, 4, sw);

    const std::string fname = h.gets(hdrFILENAME);
    // At most 15 of the 16 bytes are used, so a zero always ends the name.
    std::memcpy(mbx + 512, fname.data(), std::min<size_t>(fname.size(), 15));
    const char banner[] = "Mailbox from converted KUVOI frame header";
    std::memcpy(mbx + 528, banner, sizeof(banner));

    // Limited to 0..35 because it indexes the 36 characters below; the run word at 840 still gets
    // the unclamped value.
    const int run = std::clamp(h.geti(hdrRUN), 0, 35);
    std::string sample = h.gets(hdrSAMPLEID);
    // The run is appended as one character: sample LYS with run 12 becomes LYSC.
    if (sample != "UNKNOWN") sample += "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[run];
    std::memcpy(mbx + 768, sample.data(), std::min<size_t>(sample.size(), 8));
    std::memcpy(mbx + 776, "V2", 3);

    toPcs(mbx + 840, h.geti(hdrRUN), 2, sw);
    toPcs(mbx + 842, realToInt(h.getd(hdrSOURCEKV), 1.0), 2, sw);
    toPcs(mbx + 844, realToInt(h.getd(hdrSOURCEMA), 1.0), 2, sw);
    toPcs(mbx + 848, realToInt(h.getd(hdrRANGE), 60.0), 2, sw);
    toPcs(h, mbx + 850, hdrNFRAMES, 2, sw);
    toPcs(h, mbx + 852, hdrAXIS, 2, sw);
    toPcs(mbx + 854, 1, 2, sw);
    toPcs(mbx + 856, 1, 2, sw);
    toPcs(mbx + 872, 6, 2, sw);

    double angles[4] = {0.0, 0.0, 0.0, 0.0};
    h.get(hdrANGLES, angles, 4);
    // The mailbox order is omega, chi, phi, while the header array holds 2-theta, omega, phi, chi;
    // hence index 3 comes before index 2.
    toPcs(mbx + 876, realToInt(angles[1], 100.0), 4, sw);
    toPcs(mbx + 880, realToInt(angles[3], 100.0), 4, sw);
    toPcs(mbx + 884, realToInt(angles[2], 100.0), 4, sw);
    const double elapsedReq = h.getd(hdrELAPSED_REQ);
    toPcs(mbx + 928, realToInt(elapsedReq, 100.0), 4, sw);
    toPcs(mbx + 932, realToInt(elapsedReq, 100.0), 4, sw);

    // The reader takes the word times 1e-4 and divides by ten what then exceeds 75, so
    // distances up to 7.5 go in units of 1e-4 and longer ones in units of 1e-5.
    const double dist = std::max(h.getd(hdrDISTANCE), 1.0);
    // A distance of 6 is stored as 60000 and read as 6. A distance of 10 is stored as 1000000,
    // read as 100 and then divided to 10.
    toPcs(mbx + 936, realToInt(dist, dist > 7.5 ? 100000.0 : 10000.0), 4, sw);

    double tth = angles[0];
    // Makes the angle signed: 350 is stored as -1000 hundredths.
    if (tth > 180.0) tth -= 360.0;
    toPcs(mbx + 948, realToInt(tth, 100.0), 4, sw);

    double wave[3] = {0.0, 0.0, 0.0};
    h.get(hdrWAVELENGTHS, wave, 3);
    // dist is at least 1, so the arctangent is defined and positive, which keeps the sine below
    // from being zero at a 2-theta of zero.
    const double t = std::fabs(tth) + std::atan(5.5 / dist) * 57.29577951308232;
    const double s = std::sin(t / 2.0 * 0.017453292519943295);
    // Bragg's law gives the spacing as wavelength / (2 sin theta). With 2-theta 0, distance 5.5
    // and wavelength 1, t is 45 degrees and s about 0.3827, so the two words are 131 and 14645.
    toPcs(mbx + 1016, realToInt(wave[0] / (2.0 * s), 100.0), 4, sw);
    toPcs(mbx + 1020, realToInt(s * s, 100000.0), 4, sw);
    return mbx;
}

// Expects hdr already filled from this file's mailbox, buf with room for rows * cols * bytes per
// pixel, and ovtable with room for the header's overflow count. A short file throws before hdr or
// ovtable is changed, though buf may be partly filled.
void qevRead(XCFile& f, XCHdr* hdr, void* buf, void* ovtable) {
    const int fmt = hdr->geti(hdrFORMAT);
    const QevGeom g = geometry(*hdr, __LINE__);
    if (g.b != 1 && g.b != 2 && g.b != 4) throw QevErrBadSize(__LINE__);
    const bool sw = (fmt == 0x08000000 || fmt == 0x10000000);
    // The table is padded to a multiple of four entries: 5 overflows occupy 8 entries, or 48
    // bytes. The padding must be read too, since the pixels start right after it.
    const int m = (g.n + 3) / 4 * 4;

    if (f.seek(qevMAILBOX_SIZE, XCFile::beg) != 0) throw QevErr(__LINE__);
    std::vector<unsigned char> table(static_cast<size_t>(m) * kTableEntryBytes);
    readExact(f, table.data(), static_cast<int64_t>(table.size()));
    readExact(f, buf, g.npix * g.b);

    if (sw) {
        swapPixels(buf, g.b, g.npix);
        // The swap reverses the order the pixels are in, so the flags set by qevToHeader are
        // toggled to match.
        hdr->put(hdrWORDORDER, 1 - hdr->geti(hdrWORDORDER));
        hdr->put(hdrLONGORDER, 1 - hdr->geti(hdrLONGORDER));
    }
    // The file's table runs from the far end of the turned image.
    OvEntry* ovt = static_cast<OvEntry*>(ovtable);
    for (int i = 0; i < g.n; ++i) {
        uint16_t inten;
        uint32_t off;
        const unsigned char* t = table.data() + static_cast<size_t>(i) * kTableEntryBytes;
        std::memcpy(&inten, t, 2);
        std::memcpy(&off, t + 2, 4);
        if (sw) {
            inten = swap16(inten);
            off = swap32(off);
        }
        // Entries are stored in reverse and offsets are mirrored, just as the pixels are below. In
        // a 512-square frame offset 0 becomes 262143, and a table with ascending offsets stays
        // ascending.
        OvEntry& e = ovt[g.n - 1 - i];
        e.intensity = inten;
        e.offset =
            static_cast<int32_t>(g.npix - 1 - static_cast<int64_t>(static_cast<int32_t>(off)));
        e.pad1 = 0;
        e.pad2 = 0;
    }
    flipPixels(buf, g.b, g.rows, g.cols);
}

// Writes the overflow table and pixels at the file's current position, so the mailbox must already
// have been written. The pixels are turned and swapped in place, and without bNondestructive buf
// is left that way.
void qevWrite(XCFile& f, bool bNondestructive, XCHdr* hdr, void* buf, void* ovtable) {
    const int b = hdr->geti(hdrNPIXELBYTES);
    if (b > 3) throw QevErrQev32(__LINE__);
    const QevGeom g = geometry(*hdr, __LINE__);
    const bool le = bytIsLE();
    const int m = (g.n + 3) / 4 * 4;

    // The table is built first so that a value too large for it leaves the pixels alone.
    const OvEntry* ovt = static_cast<const OvEntry*>(ovtable);
    std::vector<unsigned char> table(static_cast<size_t>(m) * kTableEntryBytes, 0);
    for (int j = 0; j < g.n; ++j) {
        const OvEntry& e = ovt[g.n - 1 - j];
        // The table has 16 bits for the intensity; 65536 would otherwise be stored as 0.
        if (e.intensity > 65535u) throw QevErrQev32(__LINE__);
        uint16_t inten = static_cast<uint16_t>(e.intensity);
        uint32_t off = static_cast<uint32_t>(g.npix - 1 - e.offset);
        if (le) {
            inten = swap16(inten);
            off = swap32(off);
        }
        unsigned char* t = table.data() + static_cast<size_t>(j) * kTableEntryBytes;
        std::memcpy(t, &inten, 2);
        std::memcpy(t + 2, &off, 4);
    }

    const int eb = (b == 2) ? 2 : 1;
    flipPixels(buf, eb, g.rows, g.cols);
    if (le) {
        swapPixels(buf, b, g.npix);
        // The flags describe the buffer as it now stands, in big-endian order.
        hdr->put(hdrWORDORDER, 1);
        hdr->put(hdrLONGORDER, 1);
    }
    // Undoes both pixel changes and sets the order flags to the host's own order: 0 on
    // little-endian machines, 1 on big-endian ones.
    auto restore = [&]() {
        if (le) swapPixels(buf, b, g.npix);
        hdr->put(hdrWORDORDER, le ? 0 : 1);
        hdr->put(hdrLONGORDER, le ? 0 : 1);
        flipPixels(buf, eb, g.rows, g.cols);
    };
    try {
        writeExact(f, table.data(), static_cast<int64_t>(table.size()));
        writeExact(f, buf, g.npix * b);
    } catch (...) {
        // A failed write must not cost the caller its image, so the buffer is put back before the
        // exception goes on.
        if (bNondestructive) restore();
        throw;
    }
    if (bNondestructive) restore();
}

}  // namespace xrayc
