// The strong-spot file "._ma": fixed-size binary records of a data set's strong reflections,
// each file begun by a detector-parameter record, carried to the global cell refinement.
// Records of older, shorter layouts are read and converted to the current one.
#pragma once

#include <cstdint>
#include <string>

#include "crystal/samp_lib.h"
#include "xrayc/fil_lib.h"

// The frame of old-layout files, whose records carry no weights.
void globlsInitOldWeights(int nrows, int ncols, double width);
// The weights given to records of old layouts.
void globlsComputeOldWeights(double* wx, double* wy, double* wz);

// One record of the current layout, 88 bytes in the file (little-endian, in member order).
class MaRecord {
  public:
    MaRecord();  // all zero, axis 2

    // Whether this is a detector-parameter record instead of a reflection.
    bool isDetPar() const;
    // Fills a detector-parameter record: the scales and the sample map of the first eight
    // file components.
    void buildDetPar(double pixpercm, double cm_to_grid, const SampCompound& samp);
    // -1 for a reflection record; else the scales, the two flags and the map, and 0.
    int parseDetPar(double* pixpercm, double* cm_to_grid, bool* bmulcomp, bool* bmulwant,
                    int* imap) const;
    // Brings a record read in an older layout to the current one in place; 0 for a current
    // record, else the byte size of its layout (64, 60, 48 or 32).
    int convert();

    std::int32_t m_iMagic;
    float m_hkl[3];
    std::int32_t m_iAxis;       // 2 omega scan, 3 phi scan
    std::int32_t m_iComponent;  // 1..8, or a marker of a detector-parameter record
    float m_angles[4];          // 2-theta, omega, phi, chi of the centroid, degrees
    float m_x;                  // centroid, geometric detector coordinates
    float m_y;
    float m_wx;
    float m_wy;
    float m_wz;
    float m_dnominal;  // crystal-to-detector distance, pixels
    std::int32_t m_iIndices[6];
};

// The oldest layout, 32 bytes.
struct MaOldRecord {
    std::int16_t m_h, m_k, m_l;
    std::int16_t m_packed;  // low byte the scan axis; divided by 256, the component - 1
    float m_angles[4];
    float m_x;
    float m_y;
};

// One strong-spot file. Errors are thrown as xrayc::XCErr of the facility "MA"; write
// failures are returned. A record read with a value that is not finite or is beyond reason is
// an error naming the file and the record.
class MaFile {
  public:
    MaFile() = default;
    MaFile(const MaFile&) = delete;
    MaFile& operator=(const MaFile&) = delete;
    ~MaFile();

    // Creates the file for reading and writing; a missing extension is "._ma". It is made as a
    // temporary beside its name and takes the name at close once it holds a reflection, or
    // when no file has the name yet: a store is never lost to a command that added nothing.
    void create(const std::string& base, const std::string& dflt, double thresh);
    // Opens an existing file (extension "._ma") for reading and counts its reflections.
    void reopen(const std::string& base, const std::string& dflt, double thresh);
    // Flushes and closes; 0 or the system error number of a failed write, flush or close.
    int close();
    // Closes and removes the file: a store being made never takes its name.
    void discard();
    // Closes a store whose command failed: one being made that holds a reflection takes a name
    // of its own beside its target (the name part with "_partial", digits added where that is
    // taken), never an existing file's; one without is dropped, so that a failed command leaves
    // no new file. The name the reflections were kept under, or empty.
    std::string closeAside();
    // Whether this is a store being made by create, not yet under its name.
    bool beingMade() const { return !m_temp.tempName().empty(); }

    // Appends a detector-parameter record; 0 without a file, else the write status.
    int putDetPar(double pixpercm, double cm_to_grid, const SampCompound& samp);
    // Appends rec when fi >= thresh * si, si > 0 and its component is 1..8; 0 or the write
    // status, a failed write counting nothing.
    int putRefl(MaRecord& rec, float fi, float si);
    // The record size told by the first record; -1 without a file.
    int getRecSize();
    // Whether the records carry the six integer indices.
    bool bSupportsModulated();
    // The next reflection record, converted; 0, or -1 at the end of the file.
    int getRefl(MaRecord* rec);
    // The scales, flags and map of the first detector-parameter record; 0, or -1 when there
    // is none (the flags then describe the reflection records).
    int getDetPar(double* pixpercm, double* cm_to_grid, bool* bmulcomp, bool* bmulwant, int* imap);

    std::string m_base;
    std::string m_dflt;
    std::string m_trimmed;
    xrayc::XCFile* m_fp = nullptr;
    double m_thresh = 0.0;
    int m_iMagic = 0;
    int m_iRecord = 0;
    int m_iRecSize = 0;
    int m_nRefl = 0;
    int m_nCompRefl[8] = {};

  private:
    void reset(const std::string& base, const std::string& dflt, double thresh);
    void opened(xrayc::XCFile* fp);
    void rewind();
    // A stream opened for update needs a seek between writing and reading.
    void switchTo(bool bWrite);
    // Reads one record of m_iRecSize bytes; false at the end of the file (a short last
    // record included).
    bool readRecord(MaRecord* rec, const char* fmt);
    // Refuses a record of zero bytes only, what a device or a zero-filled stretch of a damaged
    // file gives: in the oldest layout, which has no magic, it would read as a spot at the
    // origin, and a device gives them without end.
    void checkZeros(const MaRecord& rec) const;
    // Refuses a record whose version magic is not its file's: a file read from the wrong
    // offset, whose records would otherwise be taken as the oldest layout's.
    void checkMagic(const MaRecord& rec) const;
    // Refuses a record read with a value that is not finite or lies beyond what a measurement
    // can hold, naming the file, the record and the item.
    void checkValues(const MaRecord& rec) const;
    int writeRecord(const MaRecord& rec);

    bool m_bWriting = false;
    xrayc::XCTempFile m_temp;  // the file being made by create
};
