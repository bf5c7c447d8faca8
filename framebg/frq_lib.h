// The frame queue of an integration run: a sliding window of frames around the frame being
// integrated, each slot with its image, the reflections predicted on it (one set per crystal
// component, linked into overlap chains) and per-frame values; the reading of frames that an
// acquisition may still be writing, the read-ahead on the pool's frame-reading worker, and
// the run-wide record of the first missing frame.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "crystal/hkl_lib.h"
#include "crystal/samp_lib.h"
#include "framebg/bgf_lib.h"
#include "geometry/coordlib.h"
#include "xrayc/hash_lib.h"
#include "xrayc/img_lib.h"

// ---- one reflection predicted on one frame -----------------------------------------------

class HKLSetEntry {
  public:
    HKLSetEntry() = default;
    HKLSetEntry(const HKLKey& key, const CoordXYRaw& xypred, float rpred, int component,
                float scanangle, int subsystem) {
        init(key, xypred, rpred, component, scanangle, subsystem);
    }
    void init(const HKLKey& key, const CoordXYRaw& xypred, float rpred, int component,
              float scanangle, int subsystem);
    void clearXYZSize();

    void* userdata1() const { return m_userdata1; }
    void*& userdata1() { return m_userdata1; }
    float xpred() const { return m_xypred.m_x; }
    float ypred() const { return m_xypred.m_y; }
    float rpred() const { return m_rpred; }
    float& rpred() { return m_rpred; }
    const CoordXYRaw& xypred() const { return m_xypred; }
    CoordXYRaw& xypred() { return m_xypred; }
    int subsystem() const { return m_subsystem; }
    std::uint8_t& subsystem() { return m_subsystem; }

    bool operator==(const HKLSetEntry& o) const { return m_key == o.m_key; }

    // Overlap chains: entries that overlap on the detector, possibly on different frames of
    // the window, doubly linked. The links and the status change through constant entries.
    bool isTwinOverlap() const { return m_link != nullptr || m_back != nullptr; }
    bool isProcessed() const { return (m_status & kProcessed) != 0; }
    void processed() const { m_status |= kProcessed; }
    const HKLSetEntry* nextTwinOverlap() const { return m_link; }
    const HKLSetEntry* firstTwinOverlap() const;
    // Entries of the chain after its first one.
    int countOverlaps() const;
    // Appends the other entry's whole chain after the end of this one's, unless this entry
    // is already in it.
    void linkTo(const HKLSetEntry& other) const;
    // Marks every entry after the chain's first as having lost a member, then splices this
    // entry out; its own links are left as they are.
    void unlink() const;

    // The key's hash: a = hkl * 0x6CC31C19 + mnp * 0x4000FFFF mod 2^32, then a + (a >> 16)
    // with the sign kept.
    static int hash(const HKLSetEntry& e) { return e.m_key.hash(); }

    // Status bits
    static constexpr std::uint8_t kLostMember = 1;  // another chain member was unlinked
    static constexpr std::uint8_t kProcessed = 2;   // taken for integration
    static constexpr std::uint8_t kCollides = 4;    // collides along the scan
    static constexpr std::uint8_t kInChain = 8;     // in an overlap chain when prepared

    HKLKey m_key;
    CoordXYRaw m_xypred;
    void* m_userdata1 = nullptr;
    float m_rpred = 0.0f;
    float m_scanangle = 0.0f;
    std::int16_t m_component = 0;
    std::int16_t m_xmin = 0, m_xmax = 0;
    std::int16_t m_ymin = 0, m_ymax = 0;
    std::int16_t m_zmin = 0, m_zmax = 0;
    mutable const HKLSetEntry* m_link = nullptr;
    mutable const HKLSetEntry* m_back = nullptr;
    mutable std::uint8_t m_status = 0;
    std::uint8_t m_subsystem = 0;
};

// The reflections predicted on one frame for one component. Entries never move while the
// set grows, so overlap chains stay sound.
typedef HashSet<HKLSetEntry> HKLSet;

// ---- one slot of the queue -----------------------------------------------------------------

class FrameAndHKLs {
  public:
    // The frame marked empty (every pixel 0xFFFFFFFF), unless bFill is false: the queue marks its
    // new slots itself, on all its threads.
    FrameAndHKLs(int nrows, int ncols, bool bFill = true);
    FrameAndHKLs(const FrameAndHKLs&) = delete;
    FrameAndHKLs& operator=(const FrameAndHKLs&) = delete;

    HKLSet m_hkl_on[SAMP_MAXSAMPCOMP];
    xrayc::XCFrame<unsigned int> m_frame;
    FrqOffset m_bgoffset;
    float m_norm = 1.0f;
    float m_coincidence = 1.0f;
    float m_rescan = 1.0f;
    float m_adbias = 0.0f;
    int m_fullscale = 1073741823;
    bool m_processed = false;
    std::string m_pathname;
};

// ---- the queue ---------------------------------------------------------------------------

class FrameQueue {
  public:
    // nbuffers: frame-reading threads; 1 or more gives one read-ahead slot.
    FrameQueue(int nrows, int ncols, int ihalf, int nbuffers);
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    void qmaxframes(int n) { m_maxframes = n < 1 ? 1 : n; }

    // Starts the series at file (completed from dflt) and reads the first frames; 0, or -1
    // when nothing can be integrated.
    int startQueue(const std::string& file, const std::string& dflt, double timeout, bool bIsVKT);
    // Adds one frame (the next of the series when file is empty) and slides the window.
    // nRemaining: frames of the run still to be read, this one included. 0: a current frame
    // is ready; -1: nothing is left to integrate. A frame that exists but cannot be read
    // raises an error naming it.
    int addFrame(const std::string& file, const std::string& dflt, double timeout, bool report_err,
                 bool bIsVKT, int nRemaining, bool bNoIncrement);
    void forceEOF() { m_eof = true; }
    void reset();
    void printState() const;
    // Trilinear value at frame offset z, row y, column x; 1 with *val set, or 0.
    int interp(const float& z, const float& y, const float& x, float* val, float qscale,
               const xrayc::XCFrame<unsigned int>* bg) const;

    int qsize() const { return static_cast<int>(m_deq.size()); }
    int qhalf() const { return m_half; }
    int qnBuffers() const { return m_buffers; }
    int qcurrent() const { return m_current; }
    int qlo() const { return m_lo; }
    int qhi() const { return m_hi; }
    int qseqnum() const { return m_seqnum; }
    int qmaxframes() const { return m_maxframes; }
    int qframenum() const { return m_framenum; }
    bool qeof() const { return m_eof; }
    // The number in the run (from 0) of the frame the last addFrame appended to the window; -1
    // when it appended none (past the end of the data the window only slides).
    int qaddedframe() const { return m_addedframe; }
    const std::string& qnextname() const { return m_nextname; }

    // Frame offsets j from the current frame; null (or the neutral value) outside lo..hi.
    xrayc::XCFrame<unsigned int>* pframe(int j = 0);
    const xrayc::XCFrame<unsigned int>* pframe(int j = 0) const;
    std::string* ppathname(int j = 0);
    const std::string* ppathname(int j = 0) const;
    FrqOffset* poffset(int j = 0);
    const FrqOffset* poffset(int j = 0) const;
    HKLSet* pHklOn(int j, int k);
    const HKLSet* pHklOn(int j, int k) const;
    HKLSet* pHklOn(int k) { return pHklOn(0, k); }
    const HKLSet* pHklOn(int k) const { return pHklOn(0, k); }
    // The slot whose frame the next addFrame overwrites.
    FrameAndHKLs* pLRU() { return m_cbuf[m_LRU].get(); }
    const FrameAndHKLs* pLRU() const { return m_cbuf[m_LRU].get(); }

    bool qProcessed(int j = 0) const;
    void setProcessed(int j = 0, bool b = true);
    float getBgOffset(int j, int = 0, int = 0) const;
    float getNorm(int j = 0) const;
    float getCoincidenceCorrection(int j = 0) const;
    float getRescan(int j = 0) const;
    float getADBias(int j = 0) const;
    int getFullScale(int j = 0) const;
    void getNorm(int j, float* v) const { *v = getNorm(j); }
    void getCoincidenceCorrection(int j, float* v) const { *v = getCoincidenceCorrection(j); }
    void getRescan(int j, float* v) const { *v = getRescan(j); }
    void getADBias(int j, float* v) const { *v = getADBias(j); }
    void getFullScale(int j, int* v) const { *v = getFullScale(j); }
    void setNorm(int j, float v);
    void setCoincidenceCorrection(int j, float v);
    void setRescan(int j, float v);
    void setADBias(int j, float v);
    void setFullScale(int j, int v);

    std::deque<FrameAndHKLs*> m_deq;                    // the window, oldest first
    std::vector<std::unique_ptr<FrameAndHKLs>> m_cbuf;  // every slot; owns them
    std::string m_nextname;
    int m_half = 0;
    int m_buffers = 0;
    int m_current = 0;
    int m_lo = 0;
    int m_hi = 0;
    int m_iarray = 0;
    int m_LRU = 0;
    int m_seqnum = 0;
    int m_maxframes = 1;
    int m_framenum = 0;
    int m_addedframe = -1;
    bool m_eof = false;

  private:
    int nslots() const { return 2 * m_half + 1 + m_buffers; }
    FrameAndHKLs* slot(int j) const;
    // Waits for a pending read-ahead; its error, if any, is dropped (the queue is being reset
    // or destroyed).
    void settleReadAhead();
};

// ---- frame reading and end of run --------------------------------------------------------

// The run-wide record of the first frame that failed to open: that frame and every later
// frame of its series count as missing without waiting.
class FrameQueueEOF {
  public:
    void qResetEOF();
    void qSetEOF(const std::string& name);
    // A name is recorded and this one is that frame or a later frame of the same series
    // (frame numbers compared as numbers, the other parts of the names equal, case ignored).
    bool qIsEOF(const std::string& name) const;

    std::string m_first_nonexistent;
    bool m_bEnableTesting = false;
};

FrameQueueEOF& frqEOF();

// 0 when the frame (a XCFrame<unsigned int>) or only its header (into a
// XCFrame<unsigned char>) was read; -1 when it is missing after the wait. A frame that exists
// but cannot be read raises an error naming it.
int frqReadFrameOrHeader(const std::string& file, const std::string& dflt, double timeout,
                         void* frameOrHeader, bool header_only, bool report_err, bool bIsVKT);
int frqReadHeader(const std::string& file, const std::string& dflt, double timeout,
                  xrayc::XCFrame<unsigned char>* frame, bool report_err, bool bIsVKT);
int frqReadFrame(const std::string& file, const std::string& dflt, double timeout,
                 xrayc::XCFrame<unsigned int>* frame, bool report_err, bool bIsVKT);

// The read-ahead: starts reading a whole frame on the frame-reading worker (the pool worker
// after the computing ones) and returns 0; without a reading thread it reads at once and
// returns the result. The wait returns the status, or rethrows the read's error.
int frqReadUnpended(const std::string& file, const std::string& dflt, double timeout,
                    xrayc::XCFrame<unsigned int>* frame, bool report_err, bool bIsVKT);
int frqReadUnpendedWait();
bool frqReadUnpendedIsPending();

class frqReadUnpendedThread {
  public:
    static void entry(void* args);

    std::string m_file;
    std::string m_dflt;
    double m_timeout = 0.0;
    xrayc::XCFrame<unsigned int>* m_pframe = nullptr;
    int m_ier = 0;
    bool m_report_err = false;
    bool m_bIsVKT = false;
    bool m_bIsPending = false;
    bool m_bHasResult = false;
    std::exception_ptr m_error;  // what the read raised, rethrown by the wait
    int m_worker = -1;           // the pool worker reading, -1 when read at once
};
