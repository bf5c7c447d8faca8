// External merge sort of files of fixed-size records: runs sorted in memory within a byte
// budget, written to temporary files and merged 32 at a time. Callers derive their own record
// files from SortInputFile and SortOutputFile to read and write their own formats.
#pragma once

#include <deque>
#include <string>
#include <vector>

namespace xrayc {

// The base of every record file. read and write are const because the sort hands files around
// as const references, yet each call moves the file's own position and open state.
class SortFile {
  public:
    SortFile();
    SortFile(std::string name, std::string dflt, int recsize, void* pUser);

    // Stores the four values and returns the object to the fresh state; an open file is not
    // closed.
    void set(std::string name, std::string dflt, int recsize, void* pUser);

    // *ier: 0 success, -1 end of file, anything else a failure.
    virtual int read(void* buf, int* ier) const = 0;
    virtual int write(const void* buf, int* ier) const = 0;

    std::string m_name;
    std::string m_dflt;
    int m_recsize = 0;
    void* m_puser = nullptr;
    mutable int m_pos = 0;
    mutable void* m_handle = nullptr;
    mutable bool m_BOF = true;
    mutable bool m_EOF = false;

  protected:
    ~SortFile() = default;
    SortFile(const SortFile&) = default;
    SortFile& operator=(const SortFile&) = default;
};

// Reads raw records of m_recsize bytes; releases its file by itself at the end.
class SortInputFile : public SortFile {
  public:
    SortInputFile() = default;
    SortInputFile(std::string name, std::string dflt, int recsize, void* pUser);

    // A record read: m_recsize. End: 0 with *ier -1. A null buf closes the file.
    int read(void* buf, int* ier) const override;
    int write(const void* buf, int* ier) const override;
    virtual ~SortInputFile();
    virtual SortInputFile* createNew(std::string name, std::string dflt, int recsize,
                                     void* pUser) const;
};

// Writes raw records of m_recsize bytes; a write with a null buf creates the file if need be
// and closes it.
class SortOutputFile : public SortFile {
  public:
    SortOutputFile() = default;
    SortOutputFile(std::string name, std::string dflt, int recsize, void* pUser);

    int read(void* buf, int* ier) const override;
    int write(const void* buf, int* ier) const override;
    // Ends a file the sort cannot finish: nothing more is written, and a file that puts its
    // output in place only when closed leaves its target as it was. Here the stream is closed.
    virtual void abandon() const;
    virtual ~SortOutputFile();
    virtual SortOutputFile* createNew(std::string name, std::string dflt, int recsize,
                                      void* pUser) const;
};

// One merge input's current record.
struct SortHeapRec {
    bool m_bEOF = false;
    std::vector<unsigned char> m_data;
    bool notEOF() const { return !m_bEOF; }
};

// Heap order of the merge over the slots of the current records.
struct SortExtMergeCompare {
    // True when the first record is to be written before the second; false for equal keys.
    typedef bool (*pSortCompareFunc)(const void* a, const void* b, void* pUser);

    SortHeapRec* m_buf = nullptr;
    void* m_user = nullptr;
    pSortCompareFunc m_COMPARE = nullptr;

    // True when slot a ranks below slot b: a is at end, or b is not and a's record need not
    // be written before b's.
    bool operator()(int a, int b) const {
        return m_buf[a].m_bEOF || (m_buf[b].notEOF() && !m_COMPARE(m_buf[a].m_data.data(),
                                                                   m_buf[b].m_data.data(), m_user));
    }
};

typedef SortExtMergeCompare::pSortCompareFunc SCOMPARE;

// Sorts all records of all inputs, read one after the other, into fOutFile with a record
// buffer of iMemReq bytes. fInTemp and fOutTemp are the caller's objects for temporary files
// (null only when everything fits into one run). Every failure is thrown.
int sortExtSort(const std::deque<SortInputFile*>& fInList, const SortOutputFile& fOutFile,
                const std::string& sDflt, int iMemReq, int iRecSize, SCOMPARE compare, void* pUser,
                SortInputFile* fInTemp, SortOutputFile* fOutTemp);

// Merges inputs each already sorted in compare's order into fOutFile; the temporaries may be
// null for at most 32 inputs.
int sortExtMerge(const std::deque<SortInputFile*>& fInList, const SortOutputFile& fOutFile,
                 const std::string& sDflt, int iRecSize, SCOMPARE compare, void* pUser,
                 SortInputFile* fInTemp, SortOutputFile* fOutTemp);

}  // namespace xrayc
