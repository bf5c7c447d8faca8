// The mutation harness: small valid files made by the project are damaged in seeded ways (bit
// flips, cuts, duplicated and deleted lines, non-finite and huge numbers, overlong lines) and
// each mutant is read by the real entry point in a forked child under a time limit. A mutant
// passes when it is read, or refused with an error of the reader's own family; a crash, a
// sanitizer report, a hang, a foreign exception or a file changed by a failing command fails it.
// Text lines also get control bytes put inside them, and frame headers control bytes inside
// their numbers: a NUL byte inside a line, or inside a number the run reads from a header, must
// be refused, by an error that names the file. A target may damage two files of one run at once,
// and name fixed cases (the faults met so far) that run before the seeded mutants. Frames of a
// target may also get layout mutants, drawn apart: a block count, image size, pixel width, table
// count or file length that no longer agrees with the rest must be refused, naming the frame; so
// must a FORMAT 86 frame whose overflow records are not those of its marker pixels, and a legacy
// frame whose overflow count, table and length disagree.
//
// Whatever the command: no working file or temporary (unsorted<N>.raw, corrfilt<N>.raw,
// zentaTemp*.tmp) may be left behind. After a failing command every file that was there reads as
// it did, and is of the kind and mode it was (a link still leads where it led); a file it keeps
// that was not there, its error or its output names. After a command that succeeds, every file it
// wrote is read back by the project's own readers (reflection files in each form, parameter
// files, strong-spot stores), written again and read again, and must come back the same; it is
// a regular file of the mode a new file gets, or of the mode of the regular file it replaced; the
// target's own check of the result follows.
//
// A target may also be run on its valid files with every file it writes under a file-size limit
// (RLIMIT_FSIZE in the child, SIGXFSZ ignored, so that a write fails with EFBIG), at sizes spread
// from one byte to just under the largest file a good run writes (its listing included): the run
// must fail, with an error that names a file the limit cut, and leave no temporary and every
// earlier output as it was (but for a listing cut after the results were put in place, whole).
// And with its output where it cannot be created: a folder in its place, a link to a file of a
// missing folder, to /dev/full or to a file of another folder, the run's folder read-only or
// removed at a moment of the run (see obstacleMutants).
//
// ZENTA_FUZZ_ROUNDS=n runs n times each target's seeded count; ZENTA_FUZZ_SEED=s draws other
// mutants. Each failure prints the mutant's seed, kind and change, and its bytes are kept under
// fuzz-failures/ in the build tree; a (target, seed) pair added to the target's regression
// table replays it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crystal/krp_lib.h"
#include "refine/mafile.h"
#include "reflections/rf_lib.h"
#include "tests/xrayc/fsize_limit.h"
#include "tests/xrayc/in_child.h"
#include "xrayc/err_lib.h"
#include "xrayc/thr_lib.h"

namespace fuzz {

namespace fs = std::filesystem;

inline std::string readAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// splitmix64: a small, well-mixed generator whose whole state is the seed, so that one number
// reproduces a mutant.
class Rng {
  public:
    explicit Rng(uint64_t seed) : m_s(seed) {}
    uint64_t next() {
        uint64_t z = (m_s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 .. n-1; 0 when n is 0.
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }

  private:
    uint64_t m_s;
};

enum class Kind {
    BitFlip,
    Truncate,
    DupLine,
    DelLine,
    Number,
    LongLine,
    BinNumber,
    Control,   // control bytes inside a text line
    Header,    // a control byte inside a number of a frame header's item
    Frames,    // two frames of one run: a header item of the first and a later one damaged
    Case,      // a fixed case of a target's table
    Layout,    // a frame's block count, image size, pixel width, table counts or length changed
    Limit,     // the valid files, every output under a file-size limit
    Obstacle,  // the valid files, an output that cannot be created where the run puts it
};

inline const char* kindName(Kind k) {
    switch (k) {
        case Kind::BitFlip:
            return "bit-flip";
        case Kind::Truncate:
            return "truncate";
        case Kind::DupLine:
            return "dup-line";
        case Kind::DelLine:
            return "del-line";
        case Kind::Number:
            return "number";
        case Kind::LongLine:
            return "long-line";
        case Kind::BinNumber:
            return "bin-number";
        case Kind::Control:
            return "control";
        case Kind::Header:
            return "header";
        case Kind::Frames:
            return "frames";
        case Kind::Case:
            return "case";
        case Kind::Layout:
            return "layout";
        case Kind::Limit:
            return "fsize-limit";
        case Kind::Obstacle:
            return "obstacle";
    }
    return "?";
}

// What stands where a run puts an output: a folder of that name, a link to a file in a folder
// that does not exist, a link to /dev/full, a link to a file in another folder; or the run's
// folder made read-only before the run, or removed while it runs.
enum class Obstacle { None, Folder, DanglingLink, DeviceLink, LinkElsewhere, ReadOnly, Removed };

inline std::string obstacleNote(Obstacle o, const std::string& at) {
    switch (o) {
        case Obstacle::Folder:
            return at + " a folder";
        case Obstacle::DanglingLink:
            return at + " a link to a file of a missing folder";
        case Obstacle::DeviceLink:
            return at + " a link to /dev/full";
        case Obstacle::LinkElsewhere:
            return at + " a link to a file of another folder";
        case Obstacle::ReadOnly:
            return "the run's folder read-only";
        case Obstacle::Removed:
            return "the run's folder removed";
        case Obstacle::None:
            break;
    }
    return "";
}

struct Mutant {
    uint64_t seed = 0;
    Kind kind = Kind::BitFlip;
    std::string file;   // the file damaged
    std::string note;   // what was changed, and where
    std::string bytes;  // the damaged file
    // other files of the same run replaced at once (the frame whose header chose the passes,
    // and a later frame that only a later pass reads)
    std::vector<std::pair<std::string, std::string>> more;
    bool nulInLine = false;  // a NUL byte was put inside a text line
    std::string nulItem;     // the header item a NUL byte was put inside a number of
    // why the run must refuse this mutant, when it must; a run that exits 0 on it fails
    std::string mustFail;
    // the file the error that refuses it must name ("" when not judged)
    std::string named;
    // words the refusal must hold ("" when not judged): the error's text, or the run's output
    // when the run fails by its status
    std::string says;
    // the file-size limit of the run in bytes (0: none), and the files its error may name
    long fsize = 0;
    std::vector<std::string> namedAny;
    // what stands in the place of the output at (Obstacle::None: nothing), and for a folder
    // removed while the run goes, after how many seconds
    Obstacle obstacle = Obstacle::None;
    std::string at;
    double removeAfter = 0;
};

// A fixed mutant: the files of one run replaced as given, and why the run must refuse them
// ("" when a run that ends well is right, and only the other checks judge it).
struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string mustFail;
    std::string named;   // the file the error refusing it must name
    long fsize = 0;      // the run's file-size limit in bytes (0: none)
    std::string says{};  // words the refusal must hold
};

inline Mutant mutantOf(const Case& c) {
    Mutant m;
    m.kind = Kind::Case;
    m.note = c.name;
    m.file = c.files.front().first;
    m.bytes = c.files.front().second;
    m.more.assign(c.files.begin() + 1, c.files.end());
    m.mustFail = c.mustFail;
    m.named = c.named;
    m.says = c.says;
    m.fsize = c.fsize;
    return m;
}

// The 80-character item lines a frame header begins with: their offsets.
inline std::vector<size_t> headerItems(const std::string& b) {
    std::vector<size_t> v;
    for (size_t at = 0; at + 80 <= b.size() && at < 512 * 100; at += 80) {
        if (!(b[at] >= 'A' && b[at] <= 'Z') || b[at + 7] != ':') break;
        v.push_back(at);
    }
    return v;
}

// A frame's bytes with the value of its first item labelled label (8 characters, "RANGE  :")
// set to value, right-aligned in 14 characters as the writer does; the item must be there.
inline std::string withItem(std::string b, const std::string& label, const std::string& value) {
    for (size_t at : headerItems(b))
        if (b.compare(at, 8, label) == 0) {
            std::string v = value.size() < 14 ? std::string(14 - value.size(), ' ') + value : value;
            v.resize(72, ' ');
            b.replace(at + 8, 72, v);
            return b;
        }
    ADD_FAILURE() << "no header item " << label;
    return b;
}

// The whitespace-separated values of the first item labelled label of a frame's header.
inline std::vector<std::string> itemValues(const std::string& b, const std::string& label) {
    std::vector<std::string> v;
    for (size_t at : headerItems(b))
        if (b.compare(at, 8, label) == 0) {
            std::istringstream is(b.substr(at + 8, 72));
            for (std::string w; is >> w;) v.push_back(w);
            break;
        }
    return v;
}

inline std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& w : v) s += (s.empty() ? "" : " ") + w;
    return s;
}

// Seeds of layout mutants carry this bit, above those mutantSeed draws, so that a seed in a
// regression table replays either kind.
inline constexpr uint64_t kLayoutSeed = uint64_t{1} << 48;

// The first value of a header item of a native frame, 0 when it has none.
inline int firstValue(const std::string& b, const char* label) {
    const auto v = itemValues(b, label);
    return v.empty() ? 0 : std::atoi(v[0].c_str());
}

// The overflow records of a FORMAT 86 frame (16 characters each, after the pixels): where they
// begin, and the records its header counts.
inline size_t recordsAt(const std::string& b) {
    return static_cast<size_t>(firstValue(b, "HDRBLKS:")) * 512 +
           static_cast<size_t>(firstValue(b, "NROWS  :")) *
               static_cast<size_t>(firstValue(b, "NCOLS  :")) *
               static_cast<size_t>(firstValue(b, "NPIXELB:"));
}

inline std::vector<std::string> recordsOf(const std::string& b) {
    std::vector<std::string> v;
    const size_t at = recordsAt(b);
    const size_t n = static_cast<size_t>(std::max(firstValue(b, "NOVERFL:"), 0));
    for (size_t i = 0; i < n && at + 16 * (i + 1) <= b.size(); ++i)
        v.push_back(b.substr(at + 16 * i, 16));
    return v;
}

// A FORMAT 86 frame with the records given, NOVERFL counting them and the zeros after them up to
// a whole block, as the writer pads them: its header, records and length agree.
inline std::string withRecords(const std::string& b, const std::vector<std::string>& recs) {
    std::vector<std::string> counts = itemValues(b, "NOVERFL:");
    counts[0] = std::to_string(recs.size());
    std::string out = withItem(b, "NOVERFL:", joined(counts)).substr(0, recordsAt(b));
    for (const std::string& r : recs) out += r;
    const size_t bytes = recs.empty() ? 512 : ((16 * recs.size() - 1) / 512 + 1) * 512;
    return out + std::string(bytes - 16 * recs.size(), '\0');
}

// A FORMAT 86 frame whose records no longer match its marker pixels, though its header, records
// and length agree: records dropped, or one added for a pixel below the marker. Each must be
// refused, naming the frame.
inline Mutant recordsMutant(const std::string& base, Rng& r) {
    Mutant m;
    std::vector<std::string> recs = recordsOf(base);
    const size_t n = recs.size();
    if (r.below(4) == 0 || n == 0) {
        // the first pixel, never a marker in the frames of the harness
        char rec[17];
        std::snprintf(rec, sizeof rec, "%9d%7d", 300, 0);
        recs.insert(recs.begin() + static_cast<long>(r.below(n + 1)), rec);
        m.note = "a record added for pixel 0, which is no marker, NOVERFL " + std::to_string(n + 1);
        m.mustFail = "a record for a pixel that is no marker";
    } else {
        const size_t kDropped[] = {1, n / 2, n - 1, n};
        const size_t k = std::max<size_t>(1, kDropped[r.below(std::size(kDropped))]);
        for (size_t i = 0; i < k; ++i)
            recs.erase(recs.begin() + static_cast<long>(r.below(recs.size())));
        m.note = std::to_string(k) + " of " + std::to_string(n) +
                 " overflow records dropped, NOVERFL " + std::to_string(n - k);
        m.mustFail = "fewer overflow records than marker pixels";
    }
    m.bytes = withRecords(base, recs);
    return m;
}

// The legacy layout: a 1024-byte mailbox of 32-bit words in either byte order (the first 8 or
// 16, the pixel width in bits), a table of 6-byte overflow entries in groups of four, the pixels.
inline bool isLegacyFrame(const std::string& b) {
    if (b.size() < 1024) return false;
    const auto w = [&b](int i) { return static_cast<unsigned char>(b[static_cast<size_t>(i)]); };
    return (w(0) == 0 && w(1) == 0 && w(2) == 0 && (w(3) == 8 || w(3) == 16)) ||
           ((w(0) == 8 || w(0) == 16) && w(1) == 0 && w(2) == 0 && w(3) == 0);
}

// The words of the mailbox the harness reads or changes, by their offsets: the exposure is
// read from one word and written to another.
enum class LegacyWord : size_t { Rows = 28, Count = 48, Exposure = 92, ExposureWritten = 96 };

inline int legacyWord(const std::string& b, LegacyWord w) {
    const bool big = b[0] == 0;
    const size_t at = static_cast<size_t>(w);
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= static_cast<uint32_t>(static_cast<unsigned char>(b[at + i]))
             << (big ? 24 - 8 * i : 8 * i);
    return static_cast<int32_t>(v);
}

inline std::string withLegacyWord(std::string b, LegacyWord w, int value) {
    const bool big = b[0] == 0;
    const size_t at = static_cast<size_t>(w);
    const uint32_t v = static_cast<uint32_t>(value);
    for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
    return b;
}

// A legacy frame whose mailbox, table and length no longer agree: its overflow count changed,
// entries added to its table, its rows changed, or bytes added or cut at the end. Each must be
// refused, naming the frame.
inline Mutant legacyLayoutMutant(const std::string& base, uint64_t seed) {
    Rng r(seed);
    Mutant m;
    m.seed = seed;
    m.kind = Kind::Layout;
    std::string b = base;
    std::ostringstream note;
    const int n = legacyWord(b, LegacyWord::Count);
    const size_t table = 1024 + static_cast<size_t>((n + 3) / 4 * 4) * 6;
    switch (r.below(5)) {
        case 0: {
            const int kCounts[] = {0, n - 4, n + 4, n + 8, -1, 4097};
            const int now = kCounts[r.below(std::size(kCounts))];
            b = withLegacyWord(b, LegacyWord::Count, now);
            note << "overflow count " << n << " -> " << now;
            if (now != n) m.mustFail = "an overflow count of " + std::to_string(now);
            break;
        }
        case 1: {
            const size_t k = 4 * (1 + r.below(3));
            b.insert(std::min(table, b.size()),
                     b.substr(1024, std::min<size_t>(6 * k, table - 1024)));
            note << k << " entries added to a table of " << n;
            m.mustFail = "a table of more entries than its count";
            break;
        }
        case 2: {
            static const size_t kMore[] = {1, 12, 24, 512, 5120};
            const size_t k = kMore[r.below(std::size(kMore))];
            b.append(k, '\0');
            note << k << " bytes appended";
            m.mustFail = std::to_string(k) + " bytes after the pixels";
            break;
        }
        case 3: {
            static const size_t kLess[] = {1, 24, 512};
            const size_t k = kLess[r.below(std::size(kLess))];
            b.resize(b.size() - k);
            note << "last " << k << " bytes cut";
            m.mustFail = "the last " + std::to_string(k) + " bytes cut";
            break;
        }
        default: {
            const int rows = legacyWord(b, LegacyWord::Rows), now = 2 * rows;
            b = withLegacyWord(b, LegacyWord::Rows, now);
            note << "rows " << rows << " -> " << now;
            m.mustFail = "rows " + std::to_string(now);
            break;
        }
    }
    m.note = note.str();
    m.bytes = std::move(b);
    return m;
}

// A native frame whose header and length no longer agree: its HDRBLKS, an image size, its pixel
// width or a table count changed, the header cut to the blocks a smaller HDRBLKS claims, or bytes
// added or cut at the end. Each must be refused, naming the frame, except a header made larger
// by blank blocks that HDRBLKS counts, and a first NOVERFL value (the underflow count of FORMAT
// 100) moved to or from -1, which may leave the values as they were. A FORMAT 86 frame may also
// get records that do not match its marker pixels (drawn apart), a legacy frame the mutants of
// its own layout.
inline Mutant layoutMutant(const std::string& base, uint64_t seed) {
    if (isLegacyFrame(base)) return legacyLayoutMutant(base, seed);
    Rng r(seed);
    Mutant m;
    m.seed = seed;
    m.kind = Kind::Layout;
    const int blocks = firstValue(base, "HDRBLKS:"), format = firstValue(base, "FORMAT :");
    Rng side(seed ^ 0x86ull);
    if (format == 86 && side.below(3) == 0) {
        Mutant d = recordsMutant(base, side);
        d.seed = seed;
        d.kind = Kind::Layout;
        return d;
    }
    std::string b = base;
    std::ostringstream note;
    const size_t head = static_cast<size_t>(std::max(blocks, 1)) * 512;
    std::string why;
    switch (r.below(8)) {
        case 0: {
            static const int kBlocks[] = {0, 1, 5, 7, 14, 16, 20, 1000, -1};
            const int v = kBlocks[r.below(std::size(kBlocks))];
            b = withItem(b, "HDRBLKS:", std::to_string(v));
            note << "HDRBLKS " << blocks << " -> " << v;
            if (v != blocks)
                why = "HDRBLKS " + std::to_string(v) + " for a header of " +
                      std::to_string(blocks) + " blocks";
            break;
        }
        case 1: {
            const int k = 1 + static_cast<int>(r.below(5));
            b.insert(std::min(head, b.size()), static_cast<size_t>(k) * 512, ' ');
            b = withItem(b, "HDRBLKS:", std::to_string(blocks + k));
            note << k << " blank header blocks added, HDRBLKS " << blocks + k;
            break;
        }
        case 2: {
            static const int kBlocks[] = {5, 7, 14};
            const int v = kBlocks[r.below(std::size(kBlocks))];
            b = withItem(b, "HDRBLKS:", std::to_string(v));
            if (head <= b.size()) b.erase(static_cast<size_t>(v) * 512, head - v * 512u);
            note << "header cut to " << v << " blocks, HDRBLKS " << v;
            why = "a header cut to " + std::to_string(v) + " blocks";
            break;
        }
        case 3: {
            static const size_t kMore[] = {1, 15, 16, 511, 512, 5120};
            const size_t n = kMore[r.below(std::size(kMore))];
            const char fill = r.below(2) == 0 ? '\0' : ' ';
            b.append(n, fill);
            note << n << " bytes of " << (fill == ' ' ? "blanks" : "zeros") << " appended";
            why = std::to_string(n) + " bytes after the last section";
            break;
        }
        case 4: {
            static const size_t kLess[] = {1, 16, 511, 512, 5120};
            const size_t n =
                std::min(kLess[r.below(std::size(kLess))], b.size() > head ? b.size() - head : 0);
            b.resize(b.size() - n);
            note << "last " << n << " bytes cut";
            if (n > 0) why = "the last " + std::to_string(n) + " bytes cut";
            break;
        }
        case 5:
        case 6: {
            static const char* const kLabels[] = {"NROWS  :", "NCOLS  :", "NPIXELB:"};
            const char* label = kLabels[r.below(std::size(kLabels))];
            std::vector<std::string> v = itemValues(b, label);
            if (v.empty()) break;
            const int was = std::atoi(v[0].c_str());
            int now;
            if (label[1] == 'P') {
                static const int kWidths[] = {0, 1, 2, 3, 4, 8};
                now = kWidths[r.below(std::size(kWidths))];
            } else {
                const int kSizes[] = {was - 1, was + 1, was / 2, 2 * was, 0, -was};
                now = kSizes[r.below(std::size(kSizes))];
            }
            v[0] = std::to_string(now);
            b = withItem(b, label, joined(v));
            note << std::string(label, 7) << " " << was << " -> " << now;
            if (now != was) why = std::string(label, 7) + " " + std::to_string(now);
            break;
        }
        default: {
            std::vector<std::string> v = itemValues(b, "NOVERFL:");
            if (v.empty()) break;
            const size_t i = r.below(v.size());
            const int was = std::atoi(v[i].c_str());
            const int kCounts[] = {was - 1, was + 1, was + 16, was - 16, 4097, 100000};
            const int now = kCounts[r.below(std::size(kCounts))];
            v[i] = std::to_string(now);
            b = withItem(b, "NOVERFL:", joined(v));
            note << "NOVERFL value " << i + 1 << " " << was << " -> " << now;
            // an underflow count of -1 or 0 over a frame without zeros and without baseline
            // gives the same values; FORMAT 86 reads the first value alone, the count of its
            // records, which must be that of its marker pixels
            const bool same = i == 0 && std::min(was, now) < 0;
            if (now != was && ((format > 99 && !same) || (format == 86 && i == 0)))
                why = "NOVERFL value " + std::to_string(i + 1) + " " + std::to_string(now);
            break;
        }
    }
    m.note = note.str();
    m.bytes = std::move(b);
    m.mustFail = why;
    return m;
}

// The control bytes put inside text lines: NUL, which every text reader must refuse, twice
// as often as the others.
inline const std::string& controlBytes() {
    static const std::string v("\0\0\x01\x08\x1a\x1b\x7f\t\v\f\r", 11);
    return v;
}

// A text with its control bytes shown as \xNN, on one line.
inline std::string oneLineShown(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) {
            o += "\\x";
            o += "0123456789abcdef"[c >> 4];
            o += "0123456789abcdef"[c & 15];
        } else {
            o += static_cast<char>(c);
        }
    }
    return o;
}

inline std::string shownBytes(const std::string& s) {
    std::ostringstream o;
    for (unsigned char c : s)
        o << "\\x"
          << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    return o.str();
}

// Texts swapped into numeric fields: not numbers, non-finite, beyond float, double and int.
inline const std::vector<std::string>& badNumbers() {
    static const std::vector<std::string> v = {
        "nan",         "-nan",  "inf",        "-inf",        "1e30",       "-1e30",
        "1e308",       "1e999", "2147483648", "-2147483649", "4294967298", "1e21",
        "99999999999", "-0",    "1e-320",     "-1",          "0",          "x1"};
    return v;
}

// The spans [begin, end) of the numbers in bytes (an optional sign, digits, a fraction and an
// exponent), at most the first 20000.
inline std::vector<std::pair<size_t, size_t>> numberSpans(const std::string& b) {
    std::vector<std::pair<size_t, size_t>> v;
    const auto digit = [&](size_t i) { return i < b.size() && b[i] >= '0' && b[i] <= '9'; };
    for (size_t i = 0; i < b.size() && v.size() < 20000;) {
        size_t j = i;
        if ((b[j] == '-' || b[j] == '+') && (digit(j + 1) || (b[j + 1] == '.' && digit(j + 2))))
            ++j;
        if (!digit(j) && !(b[j] == '.' && digit(j + 1))) {
            ++i;
            continue;
        }
        while (digit(j)) ++j;
        if (j < b.size() && b[j] == '.') {
            ++j;
            while (digit(j)) ++j;
        }
        if (j < b.size() && (b[j] == 'e' || b[j] == 'E')) {
            size_t k = j + 1;
            if (k < b.size() && (b[k] == '-' || b[k] == '+')) ++k;
            if (digit(k)) {
                while (digit(k)) ++k;
                j = k;
            }
        }
        v.push_back({i, j});
        i = j;
    }
    return v;
}

// Line spans [begin, end) without their line ends.
inline std::vector<std::pair<size_t, size_t>> lineSpans(const std::string& b) {
    std::vector<std::pair<size_t, size_t>> v;
    size_t start = 0;
    for (size_t i = 0; i <= b.size(); ++i) {
        if (i == b.size() || b[i] == '\n') {
            if (i > start || i < b.size()) v.push_back({start, i});
            start = i + 1;
        }
    }
    return v;
}

// An offset in a file of n bytes; in binary files half of the picks fall in the first 8 KiB
// (headers, record heads) and a quarter in the last (tables at the end).
inline size_t pickOffset(Rng& r, size_t n, bool binary) {
    if (n == 0) return 0;
    if (binary) {
        const size_t head = std::min<size_t>(n, 8192);
        switch (r.below(4)) {
            case 0:
            case 1:
                return r.below(head);
            case 2:
                return n - 1 - r.below(head);
            default:
                break;
        }
    }
    return r.below(n);
}

// Blocks of binary files stand in for lines: a span of 1 to 512 bytes.
inline std::pair<size_t, size_t> pickBlock(Rng& r, const std::string& b, bool binary) {
    if (binary || b.find('\n') == std::string::npos) {
        const size_t at = pickOffset(r, b.size(), binary);
        return {at, std::min(b.size(), at + 1 + r.below(512))};
    }
    const auto lines = lineSpans(b);
    const auto l = lines[r.below(lines.size())];
    return {l.first, std::min(b.size(), l.second + 1)};
}

// The mutant of base that seed makes; binary selects the binary forms of line operations and
// the raw numeric kind.
inline Mutant mutate(const std::string& base, uint64_t seed, bool binary) {
    Rng r(seed);
    Mutant m;
    m.seed = seed;
    std::string b = base;
    std::ostringstream note;
    static const Kind kText[] = {Kind::BitFlip, Kind::Truncate, Kind::DupLine, Kind::DelLine,
                                 Kind::Number,  Kind::Number,   Kind::LongLine};
    static const Kind kBinary[] = {Kind::BitFlip, Kind::Truncate,  Kind::DupLine,  Kind::DelLine,
                                   Kind::Number,  Kind::BinNumber, Kind::BinNumber};
    m.kind = binary ? kBinary[r.below(std::size(kBinary))] : kText[r.below(std::size(kText))];
    // the kinds added later are drawn apart, so that every seed of the earlier kinds (the
    // regression tables) still makes its mutant; none of those seeds falls on them
    Rng side(seed ^ 0xC0A7B004ull);
    if (side.below(5) == 0 && !b.empty()) {
        if (!binary)
            m.kind = Kind::Control;
        else if (!headerItems(b).empty())
            m.kind = Kind::Header;
    }
    if (b.empty()) m.kind = Kind::LongLine;
    switch (m.kind) {
        case Kind::BitFlip: {
            const size_t n = 1 + r.below(4);
            note << "bits";
            for (size_t i = 0; i < n; ++i) {
                const size_t at = pickOffset(r, b.size(), binary);
                const int bit = static_cast<int>(r.below(8));
                b[at] = static_cast<char>(b[at] ^ (1 << bit));
                note << " " << at << ":" << bit;
            }
            break;
        }
        case Kind::Truncate: {
            const size_t at = pickOffset(r, b.size(), binary);
            b.resize(at);
            note << "cut at " << at << " of " << base.size();
            break;
        }
        case Kind::DupLine: {
            const auto [from, to] = pickBlock(r, b, binary);
            b.insert(to, b.substr(from, to - from));
            note << "bytes " << from << ".." << to << " doubled";
            break;
        }
        case Kind::DelLine: {
            const auto [from, to] = pickBlock(r, b, binary);
            b.erase(from, to - from);
            note << "bytes " << from << ".." << to << " deleted";
            break;
        }
        case Kind::Number: {
            const auto spans = numberSpans(b);
            if (spans.empty()) {
                b.insert(0, "nan ");
                note << "nan put first";
                break;
            }
            // in binary files (fixed layouts) the width is kept: the text is cut or padded
            const auto [from, to] = spans[r.below(spans.size())];
            std::string with = badNumbers()[r.below(badNumbers().size())];
            const bool keepWidth = binary || r.below(2) == 0;
            if (keepWidth) {
                const size_t w = to - from;
                with =
                    with.size() >= w ? with.substr(0, w) : std::string(w - with.size(), ' ') + with;
            }
            note << "\"" << b.substr(from, to - from) << "\" at " << from << " -> \"" << with
                 << "\"";
            b.replace(from, to - from, with);
            break;
        }
        case Kind::LongLine: {
            const size_t at =
                binary ? pickOffset(r, b.size(), true) : pickBlock(r, b, false).second;
            const size_t n = 256 + r.below(8000);
            const char fill = "9x -.0"[r.below(6)];
            const size_t pos =
                at > 0 && at <= b.size() && !binary && b[at - 1] == '\n' ? at - 1 : at;
            b.insert(std::min(pos, b.size()), std::string(n, fill));
            note << n << " x '" << fill << "' at " << pos;
            break;
        }
        case Kind::Control: {
            const auto lines = lineSpans(b);
            const size_t line = side.below(lines.size());
            const auto [from, to] = lines[line];
            const size_t at = from + side.below(to - from + 1);
            std::string with;
            for (size_t i = 0, n = 1 + side.below(4); i < n; ++i)
                with += controlBytes()[side.below(controlBytes().size())];
            if (at < to && side.below(2) == 0) {
                b.replace(at, std::min(with.size(), to - at), with);
                note << "bytes at " << at << " (line " << line + 1 << ") overwritten with ";
            } else {
                b.insert(at, with);
                note << "put at " << at << " (line " << line + 1 << "): ";
            }
            note << shownBytes(with);
            m.nulInLine = with.find('\0') != std::string::npos;
            break;
        }
        case Kind::Header: {
            // one character inside a number of an item's value: the number is cut short where
            // the byte is taken for the end of the text
            const auto items = headerItems(b);
            std::vector<std::pair<size_t, size_t>> spans;
            for (size_t item : items)
                for (const auto& [from, to] : numberSpans(b.substr(item + 8, 72)))
                    if (to - from >= 3) spans.push_back({item + 8 + from, item + 8 + to});
            const char c = controlBytes()[side.below(controlBytes().size())];
            if (spans.empty()) {
                const size_t at = items[side.below(items.size())] + 8 + side.below(72);
                b[at] = c;
                note << shownBytes(std::string(1, c)) << " at " << at;
                break;
            }
            const auto [from, to] = spans[side.below(spans.size())];
            const size_t at = from + 1 + side.below(to - from - 2);
            const size_t item = (at / 80) * 80;
            note << "\"" << b.substr(from, to - from) << "\" of " << b.substr(item, 7) << " at "
                 << at << ": " << shownBytes(std::string(1, c)) << " for '" << b[at] << "'";
            b[at] = c;
            if (c == '\0') m.nulItem = b.substr(item, 8);
            break;
        }
        case Kind::Frames:
        case Kind::Case:
        case Kind::Layout:
        case Kind::Limit:
        case Kind::Obstacle:
            break;
        case Kind::BinNumber: {
            // a raw float, double or int over an aligned field
            static const float kF[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 3e38f};
            static const double kD[] = {NAN, INFINITY, -INFINITY, 1e300, -1e300, 1e21};
            static const int32_t kI[] = {INT32_MAX, INT32_MIN, -1, 0x7FFFFFF0, 65536, 0};
            const size_t width = r.below(3) == 1 ? 8 : 4;
            if (b.size() < width) {
                b.append(width, '\xff');
                break;
            }
            const size_t at = pickOffset(r, b.size() - width + 1, true) / width * width;
            const size_t which = r.below(6);
            const int type = static_cast<int>(r.below(2));
            if (width == 8) {
                std::memcpy(&b[at], &kD[which], 8);
                note << "double " << kD[which];
            } else if (type == 0) {
                std::memcpy(&b[at], &kF[which], 4);
                note << "float " << kF[which];
            } else {
                std::memcpy(&b[at], &kI[which], 4);
                note << "int " << kI[which];
            }
            note << " at " << at;
            break;
        }
    }
    m.note = note.str();
    m.bytes = std::move(b);
    return m;
}

// One reader under test: the files of a valid input in a folder, the ones to damage (text or
// binary), the entry point run in the mutant's folder and the error families it may raise.
struct Input {
    std::string file;
    bool binary = false;
};
struct Target {
    std::string name;
    fs::path baseDir;          // the files the run needs, undamaged
    std::vector<Input> files;  // the files a mutant may damage (one per mutant)
    // files of baseDir the run needs besides the damaged one, as prefixes of their names;
    // "" takes them all
    std::vector<std::string> context;
    // parts of the names of files a run rewrites whether it fails or not: its listing, and
    // the working frames it makes at its start
    std::vector<std::string> scratch = {"._ls"};
    std::set<std::string> families;  // facility names of the errors that refuse an input
    std::function<int()> run;        // 0 when read; non-zero when the command failed
    int seconds = 60;                // a mutant running longer is a hang
    // whether the run reads the numbers of a header item of a frame (file, item label): a NUL
    // byte inside one must be refused
    std::function<bool(const std::string&, const std::string&)> readsItem;
    // makes the mutant of a seed instead of the one-file mutation (two files of one run)
    std::function<Mutant(uint64_t, const std::map<std::string, std::string>&)> make;
    // after a run that ended well, in its folder: "" when its result is right, else why not
    std::function<std::string()> check;
    // each mutant the run must refuse in a process of its own, for a run whose state of a
    // failure outlives it (the others share processes, as a failure is all they could hide)
    bool freshProcess = false;
    // whether every error that refuses a mutant must name the damaged file, as the errors of
    // a reader of one text file do
    bool refusalNamesFile = false;
    // frames whose layout mutants are drawn besides the others, and how many at CI counts
    std::vector<std::string> layoutFiles;
    int layoutCount = 0;
    // at how many file-size limits a run on the valid files is tried (times ZENTA_FUZZ_ROUNDS)
    int limits = 0;
    // the output where each obstacle stands in a run on the valid files ("" for none), and at
    // how many moments drawn from the seed its folder is removed besides the one at half the
    // run (times ZENTA_FUZZ_ROUNDS)
    std::string obstructed;
    int removals = 0;
    // after a run that failed, in its folder: "" when it left what it keeps elsewhere as it was
    // (the commands' state in this process), else why not
    std::function<std::string()> checkFailed;
    // whether every file a failing run leaves that was not there must be named by its error or
    // output (a run of one command; the earlier commands of a script keep what they wrote)
    bool namesWhatItKeeps = true;
};

inline int envInt(const char* name, int dflt) {
    const char* v = std::getenv(name);
    return v && *v ? std::atoi(v) : dflt;
}

inline uint64_t envSeed() {
    const char* v = std::getenv("ZENTA_FUZZ_SEED");
    return v && *v ? std::strtoull(v, nullptr, 10) : 1;
}

inline uint64_t nameHash(const std::string& s) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The seed of mutant i of a target under the run's seed.
inline uint64_t mutantSeed(const std::string& target, uint64_t runSeed, int i) {
    Rng r(nameHash(target) ^ (runSeed * 0x100000001B3ull) ^ static_cast<uint64_t>(i));
    return r.next() >> 16;  // short enough to type back
}

// The mutant of a target that seed makes: the file it damages is drawn from the seed too.
inline Mutant mutantOf(const Target& t, const std::map<std::string, std::string>& bases,
                       uint64_t seed) {
    Mutant m;
    bool made = false;
    if ((seed & kLayoutSeed) != 0 && !t.layoutFiles.empty()) {
        Rng pick(seed ^ 0x1A7047ull);
        const std::string& file = t.layoutFiles[pick.below(t.layoutFiles.size())];
        m = layoutMutant(bases.at(file), seed);
        m.file = file;
    } else if (t.make) {
        m = t.make(seed, bases);
        made = true;
    } else {
        Rng pick(seed ^ 0xF11E5ull);
        const Input& in = t.files[pick.below(t.files.size())];
        m = mutate(bases.at(in.file), seed, in.binary);
        m.file = in.file;
    }
    // a target's own maker says which file the refusals it asks for must name, if any: a
    // refusal for a cause (a cell from too few spots) may name none
    const bool asked = made && !m.mustFail.empty();
    if (m.nulInLine && m.mustFail.empty()) m.mustFail = "a NUL byte inside a line of " + m.file;
    if (!m.nulItem.empty() && t.readsItem && t.readsItem(m.file, m.nulItem) && m.mustFail.empty())
        m.mustFail = "a NUL byte inside " + m.nulItem + " of " + m.file;
    if (!m.mustFail.empty() && m.named.empty() && !asked) m.named = m.file;
    return m;
}

inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> m;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) m[e.path().lexically_relative(dir).string()] = readAll(e.path());
    return m;
}

inline std::string kindOf(const struct stat& st, const fs::path& p) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISREG(st.st_mode)) return std::string("file of mode ") + mode;
    if (S_ISDIR(st.st_mode)) return std::string("folder of mode ") + mode;
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        return "link to " + fs::read_symlink(p, ec).string();
    }
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return std::string("device of mode ") + mode;
    return "other";
}

// What each entry under dir is, links not followed: a file, folder or device and its mode, or
// a link and where it points.
inline std::map<std::string, std::string> kinds(const fs::path& dir) {
    std::map<std::string, std::string> m;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0)
            m[it->path().lexically_relative(dir).string()] = kindOf(st, it->path());
    }
    return m;
}

// The mode a new file gets from the process's umask.
inline unsigned newFileMode() {
    static const unsigned mode = [] {
        const mode_t u = ::umask(0);
        ::umask(u);
        return 0666u & ~static_cast<unsigned>(u);
    }();
    return mode;
}

inline std::string lowerExtension(const std::string& name) {
    std::string e = fs::path(name).extension().string();
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

inline std::string errorText(const xrayc::XCErr& e) {
    return "[" + e.getFacility() + "] " + e.what();
}

// The first line where two texts differ, both shown.
inline std::string firstDifference(const std::string& a, const std::string& b) {
    size_t at = 0, line = 1;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        if (a[at] == '\n') ++line;
        ++at;
    }
    const auto lineOf = [&](const std::string& s) {
        const size_t from = s.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t begin = from == std::string::npos || at == 0 ? 0 : from + 1;
        return oneLineShown(s.substr(begin, std::min<size_t>(s.find('\n', at) - begin, 160)));
    };
    return "line " + std::to_string(line) + ": \"" + lineOf(a) + "\" against \"" + lineOf(b) + "\"";
}

// Every record of a reflection file into recs, or why its reader refused it.
inline std::string readRecords(const std::string& name, std::vector<RfReflection>* recs,
                               RfFileType* type = nullptr) {
    int ier = 0;
    RfFile* fp = nullptr;
    try {
        fp = rfOpen(name, "", "r", &ier);
        if (fp == nullptr) return "it cannot be opened";
        if (type) *type = fp->m_type;
        RfReflection r;
        int rc = 0;
        while ((rc = rfReadLine(fp, &r)) == 0) recs->push_back(r);
        rfClose(fp);
        if (rc != -1) return "its read failed with status " + std::to_string(rc);
    } catch (const xrayc::XCErr& e) {
        if (fp) rfClose(fp);
        return errorText(e);
    }
    return "";
}

// A reflection file a command wrote, read back, written again in its own form and compared:
// "" when it comes back the same.
inline std::string readBackReflections(const std::string& name, const fs::path& spare) {
    std::vector<RfReflection> recs;
    RfFileType type = RF_HKL_LONG;
    std::string why = readRecords(name, &recs, &type);
    if (!why.empty()) return name + " was written, but its own reader refuses it: " + why;
    if (type == RF_WEXO_XML) return "";  // read only
    const std::string again = (spare / fs::path(name).filename()).string();
    int ier = 0;
    RfFile* fp = nullptr;
    try {
        fp = rfOpen(again, "", "w", &ier, type == RF_HKL_SHORT);
        if (fp == nullptr) return "";  // the spare folder is this harness's: nothing to judge
        for (const RfReflection& r : recs) rfWrite(fp, r, 0);
        const int rc = rfClose(fp);
        fp = nullptr;
        if (rc != 0) return name + " read back, but written again its close failed";
    } catch (const xrayc::XCErr& e) {
        delete fp;
        return name + " read back, but its writer refuses the records read: " + errorText(e);
    }
    const std::string before = readAll(name), after = readAll(again);
    fs::remove(again);
    if (before != after)
        return name + " does not read back the same: written again, " +
               firstDifference(before, after);
    return "";
}

// A parameter file a command wrote, read back, written again by the project's writer and read
// again: the second writing the same as the first (its own writer keeps fewer digits than a
// command's may), but for the time of writing on its first line.
inline std::string readBackParameters(const std::string& name, const fs::path& spare) {
    const std::string once = (spare / "once.krp").string(), twice = (spare / "twice.krp").string();
    try {
        KRP k;
        k.read(name, "", nullptr, 0.0);
        k.write(once, "", true);
    } catch (const xrayc::XCErr& e) {
        return name + " was written, but does not read back: " + errorText(e);
    }
    try {
        KRP k;
        k.read(once, "", nullptr, 0.0);
        k.write(twice, "", true);
    } catch (const xrayc::XCErr& e) {
        return name + " read back, but written again it does not read back: " + errorText(e);
    }
    const auto body = [](const std::string& s) {
        const size_t eol = s.find('\n');
        return eol == std::string::npos ? std::string() : s.substr(eol + 1);
    };
    const std::string a = body(readAll(once)), b = body(readAll(twice));
    fs::remove(once);
    fs::remove(twice);
    if (a != b)
        return name + " does not read back the same: written again, " + firstDifference(a, b);
    return "";
}

// A strong-spot store a command wrote: its detector record and every reflection record read
// back, as many as it counts.
inline std::string readBackStore(const std::string& name) {
    try {
        MaFile m;
        m.reopen(name, "", 0.0);
        const int counted = m.m_nRefl;
        double pix = 0, grid = 0;
        bool mul = false, want = false;
        int map[8];
        if (m.getDetPar(&pix, &grid, &mul, &want, map) != 0)
            return name + " was written without its detector record";
        MaRecord rec;
        int n = 0;
        while (m.getRefl(&rec) == 0) ++n;
        if (m.close() != 0) return name + " was written, but its close after reading failed";
        if (n != counted)
            return name + " reads back " + std::to_string(n) + " reflections of the " +
                   std::to_string(counted) + " it counts";
    } catch (const xrayc::XCErr& e) {
        return name + " was written, but does not read back: " + errorText(e);
    }
    return "";
}

// A file a command wrote, read back by the project's reader of its kind: "" when it reads back
// as written, "?" for a kind no reader is at hand for, else why not.
inline std::string readBack(const std::string& name, const fs::path& spare) {
    const std::string ext = lowerExtension(name);
    if (ext == ".raw" || ext == ".hkl" || ext == "._rb" || ext == ".mub" || ext == ".ram" ||
        ext == ".y")
        return readBackReflections(name, spare);
    if (ext == ".krp") return readBackParameters(name, spare);
    if (ext == "._ma") return readBackStore(name);
    return "?";
}

// Working files and temporaries, which no command may leave behind: what a failing run keeps
// takes a name of its own, derived from its output's.
inline bool isWorkingFile(const std::string& name) {
    const std::string base = fs::path(name).filename().string();
    return base.rfind("unsorted", 0) == 0 || base.rfind("corrfilt", 0) == 0 ||
           base.find("zentaTemp") != std::string::npos || lowerExtension(base) == ".tmp";
}

// Runs the target's command with every file it writes limited to fsize bytes (none when 0): a
// write beyond fails with EFBIG instead of ending the process. The command's console output
// goes through a pipe to a process of its own, forked before the limit, which copies it to
// where stdout and stderr went: the limit cuts the command's files, never its diagnostics.
inline int runLimited(const Target& t, long fsize) {
    if (fsize <= 0) return t.run();
    struct Console {
        int saved[2] = {-1, -1};
        pid_t drain = -1;
        Console() {
            std::fflush(stdout);
            std::fflush(stderr);
            int fds[2];
            if (pipe(fds) != 0) return;
            drain = fork();
            if (drain == 0) {
                ::close(fds[1]);
                char buf[4096];
                for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) break;
                    for (ssize_t put = 0; put < n;) {
                        const ssize_t w = ::write(1, buf + put, static_cast<size_t>(n - put));
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) _exit(75);
                        put += w;
                    }
                }
                _exit(0);
            }
            ::close(fds[0]);
            if (drain < 0) {
                ::close(fds[1]);
                return;
            }
            saved[0] = dup(1);
            saved[1] = dup(2);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            ::close(fds[1]);
        }
        ~Console() {
            if (drain <= 0) return;
            std::fflush(stdout);
            std::fflush(stderr);
            // the pipe's last writer closed: the drain ends once it has copied all
            for (int i = 0; i < 2; ++i)
                if (saved[i] >= 0) {
                    dup2(saved[i], i + 1);
                    ::close(saved[i]);
                }
            (void)testutil::reap(drain);
        }
    } console;
    const testutil::FileSizeLimit limit(fsize);
    return t.run();
}

// The error of a run under a file-size limit must name a file the limit cut: "" when it does.
inline std::string limitVerdict(const Mutant& m, const std::string& what) {
    const auto names = [&what](const std::string& f) {
        return what.find(fs::path(f).filename().string()) != std::string::npos;
    };
    if (!m.named.empty())
        return names(m.named) ? "" : "the error does not name " + m.named + ": " + what;
    if (std::any_of(m.namedAny.begin(), m.namedAny.end(), names)) return "";
    std::string list;
    for (const std::string& f : m.namedAny) list += (list.empty() ? "" : ", ") + f;
    return "the error names none of " + list + ": " + what;
}

// A run that failed by its status, not by an error, reported its refusal on its console: a line
// of the mutant's output so far (the log the batch gives it) must hold the words the mutant
// wants and name its file, so that a run failing for another reason does not pass. "" when it
// does.
inline std::string refusalInOutput(const Mutant& m, const fs::path& work) {
    if (m.named.empty() && m.says.empty()) return "";
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string out = readAll(work / "m.log"), file = fs::path(m.named).filename().string();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find(m.says) != std::string::npos && line.find(file) != std::string::npos)
            return "";
    return "refused " + m.mustFail + " with output in which no line" +
           (m.says.empty() ? "" : " says \"" + m.says + "\"") +
           (m.named.empty() ? ""
                            : (m.says.empty() ? "" : " and") + std::string(" names ") + m.named);
}

// The user a run with an obstacle runs as when this process is the superuser, to whom no mode
// of a folder or file is a bar: one that owns the run's folder and nothing else, as a user owns
// their own folder (nor /dev, which a run that wrote through a link to /dev/full would damage).
inline constexpr uid_t kRunUser = 65534;

inline void handOver(const fs::path& dir) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    (void)::lchown(dir.c_str(), kRunUser, kRunUser);
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        (void)::lchown(it->path().c_str(), kRunUser, kRunUser);
}

// Puts the mutant's obstacle in place: in the place of its output, or in another folder of work
// a link of the run's folder leads to.
inline void placeObstacle(const fs::path& work, const fs::path& dir, const Mutant& m) {
    if (m.obstacle == Obstacle::None) return;
    const fs::path at = dir / m.at;
    switch (m.obstacle) {
        case Obstacle::Folder:
            fs::remove(at);
            fs::create_directories(at);
            writeAll(at / "kept", "a file of the folder in the output's place\n");
            break;
        case Obstacle::DanglingLink:
            fs::remove(at);
            fs::create_symlink(fs::path("missing") / m.at, at);
            break;
        case Obstacle::DeviceLink:
            fs::remove(at);
            fs::create_symlink("/dev/full", at);
            break;
        case Obstacle::LinkElsewhere: {
            // a file of another mode than a new file's, so that a result that takes it shows
            const fs::path other = work / "elsewhere";
            fs::create_directories(other);
            writeAll(other / m.at,
                     "the file of another folder a link in the output's place leads to\n");
            ::chmod((other / m.at).c_str(), 0640);
            fs::remove(at);
            fs::create_symlink(other / m.at, at);
            handOver(other);
            break;
        }
        case Obstacle::ReadOnly:
        case Obstacle::Removed:
        case Obstacle::None:
            break;
    }
    handOver(dir);
}

// The folder a run of the mutant starts in, fresh: the target's context and files, the
// mutant's damage and obstacle put in.
inline fs::path prepareFolder(const Target& t, const fs::path& work, const Mutant& m) {
    const fs::path dir = work / "m";
    fs::current_path(work);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::create_directories(work / "spare");
    for (const auto& e : fs::directory_iterator(t.baseDir)) {
        const std::string name = e.path().filename().string();
        for (const std::string& c : t.context)
            if (name.rfind(c, 0) == 0) {
                fs::copy(e.path(), dir / name);
                break;
            }
    }
    for (const Input& in : t.files)
        if (!fs::exists(dir / in.file)) fs::copy(t.baseDir / in.file, dir / in.file);
    writeAll(dir / m.file, m.bytes);
    for (const auto& [name, bytes] : m.more) writeAll(dir / name, bytes);
    fs::remove_all(work / "elsewhere");
    placeObstacle(work, dir, m);
    return dir;
}

// Runs the target's command as runLimited does, with the mutant's obstacle in force: the folder
// read-only, or removed by a thread of its own after the mutant's seconds; but for a removal, the
// run is made as the user the folder was handed to (by the superuser). *removed tells whether the
// folder went before the run ended.
inline int runObstructed(const Target& t, const Mutant& m, const fs::path& dir, bool* removed) {
    *removed = false;
    if (m.obstacle == Obstacle::None) return runLimited(t, m.fsize);
    struct Obstructed {
        const fs::path& dir;
        bool gid = false, uid = false;
        std::mutex mu;
        std::condition_variable cv;
        bool over = false;
        std::thread remover;
        Obstructed(const fs::path& d, const Mutant& m, bool* removed) : dir(d) {
            if (m.obstacle == Obstacle::ReadOnly) ::chmod(dir.c_str(), 0555);
            // (a removal is the superuser's: the folder's own user may not remove it)
            if (::geteuid() == 0 && m.obstacle != Obstacle::Removed) {
                gid = ::setegid(kRunUser) == 0;
                uid = gid && ::seteuid(kRunUser) == 0;
            }
            if (m.obstacle != Obstacle::Removed) return;
            remover = std::thread([this, removed, secs = m.removeAfter] {
                std::unique_lock<std::mutex> lock(mu);
                if (cv.wait_for(lock, std::chrono::duration<double>(secs), [this] { return over; }))
                    return;
                // moved away first, so that what the run makes meanwhile goes with it
                const fs::path gone = dir.parent_path() / "removed";
                std::error_code ec;
                fs::remove_all(gone, ec);
                fs::rename(dir, gone, ec);
                if (ec) return;
                for (int i = 0; i < 100 && fs::exists(gone); ++i) fs::remove_all(gone, ec);
                *removed = true;
            });
        }
        ~Obstructed() {
            if (remover.joinable()) {
                {
                    const std::lock_guard<std::mutex> lock(mu);
                    over = true;
                }
                cv.notify_all();
                remover.join();
            }
            if (uid) (void)::seteuid(0);
            if (gid) (void)::setegid(0);
            ::chmod(dir.c_str(), 0755);
        }
    } obstructed(dir, m, removed);
    return runLimited(t, m.fsize);
}

// Whether text names the file (by its name, with or without its folder).
inline bool names(const std::string& text, const std::string& file) {
    return text.find(fs::path(file).filename().string()) != std::string::npos;
}

// The verdict on the outputs of a run that ended well: every file it wrote is a regular file of
// the mode a new file gets, or of the one of the regular file it replaced (never a device's,
// nor a link's target's); a result put where a link stood is found under the output's name.
struct FolderState {
    std::map<std::string, std::string> bytes;  // of its regular files, links followed
    std::map<std::string, std::string> kinds;  // of every entry, links not followed
};

inline FolderState stateOf(const fs::path& dir) {
    FolderState f;
    if (!fs::exists(dir)) return f;
    f.bytes = snapshot(dir);
    f.kinds = kinds(dir);
    return f;
}

inline std::string modesVerdict(const Mutant& m, const fs::path& dir, const FolderState& was,
                                const std::map<std::string, std::string>& after) {
    const auto& before = was.bytes;
    const auto& kindsBefore = was.kinds;
    std::string why;
    const auto add = [&why](const std::string& s) { why += (why.empty() ? "" : "; ") + s; };
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", newFileMode());
    const std::string fresh = std::string("file of mode ") + mode;
    const auto kindsAfter = kinds(dir);
    for (const auto& [name, bytes] : after) {
        const auto was = before.find(name);
        if (was != before.end() && was->second == bytes) continue;
        const auto k = kindsAfter.find(name);
        if (k == kindsAfter.end() || k->second == fresh) continue;
        // a file replaced keeps its mode, a link written through stays (judged below)
        const auto old = kindsBefore.find(name);
        if (old != kindsBefore.end() && old->second == k->second) continue;
        add(name + " was written as a " + k->second + " in place of " +
            (old == kindsBefore.end() ? std::string("no file") : "a " + old->second) +
            " (a new file is a " + fresh + ")");
    }
    if (m.obstacle != Obstacle::None && !m.at.empty()) {
        struct stat st {};
        if (::stat((dir / m.at).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            add("ended well, but " + m.at + " is no file of the result");
        else if (m.obstacle == Obstacle::LinkElsewhere && (st.st_mode & 07777) != 0640 &&
                 (st.st_mode & 07777) != newFileMode())
            add(m.at + " written through the link with mode " + kindOf(st, dir / m.at));
    }
    return why;
}

// Runs one mutant in this process, in a fresh folder under work: "" when it passes, else why
// not. Errors and failure statuses are written to stderr.
inline std::string judge(const Target& t, const fs::path& work, const Mutant& m, bool* refused) {
    const fs::path dir = prepareFolder(t, work, m), spare = work / "spare",
                   other = work / "elsewhere";
    const FolderState was = stateOf(dir), otherWas = stateOf(other);
    const auto& before = was.bytes;
    fs::current_path(dir);
    std::string why;
    const auto add = [&why](const std::string& s) {
        if (!s.empty()) why += (why.empty() ? "" : "; ") + s;
    };
    bool failed = true, removed = false;
    bool listingOnly = false;  // the limit cut the listing alone, maybe after the results
    std::string said;          // the error's text
    // an obstacle's run is judged as a limit's: by the files its error names, whatever the family
    const bool obstacle = m.obstacle != Obstacle::None;
    try {
        const int rc = runObstructed(t, m, dir, &removed);
        failed = rc != 0;
        if (failed && m.fsize > 0) why = "failed under " + m.note + " without an error";
        if (failed && obstacle) why = "failed with " + m.note + " without an error";
        if (failed && m.fsize <= 0 && !obstacle) why = refusalInOutput(m, work);
        if (failed) std::fprintf(stderr, "\nfailed with status %d\n", rc);
    } catch (const xrayc::XCErr& e) {
        std::fprintf(stderr, "\nraised [%s] %s\n", e.getFacility().c_str(), e.what());
        said = e.what();
        if (m.fsize > 0 || obstacle) {
            why = limitVerdict(m, e.what());
            listingOnly = m.fsize > 0 && e.getFacility() == "LIST";
        } else if (!t.families.count(e.getFacility()))
            why = "refused with an error of another family: [" + e.getFacility() + "] " + e.what();
        else if (!m.named.empty() && !names(e.what(), m.named))
            why = "refused " + m.mustFail + " with an error that does not name " + m.named + ": " +
                  e.what();
        else if (!m.says.empty() && std::string(e.what()).find(m.says) == std::string::npos)
            why = "refused " + m.mustFail + " with an error that does not say \"" + m.says +
                  "\": " + e.what();
        else if (t.refusalNamesFile && !names(e.what(), m.file))
            why = "refused with an error that does not name " + m.file + ": " + e.what();
    } catch (const std::exception& e) {
        why = std::string("a std::exception escaped: ") + e.what();
    } catch (...) {
        why = "an unknown exception escaped";
    }
    *refused = failed;
    if (removed) {
        // the files went with the folder: nothing may have made it again
        fs::current_path(work);
        if (fs::exists(dir)) add("the run's folder, removed while it ran, was made again");
        return why;
    }
    const auto after = snapshot(dir);
    const auto isScratch = [&t](const std::string& name) {
        return std::any_of(t.scratch.begin(), t.scratch.end(), [&](const std::string& part) {
            return name.find(part) != std::string::npos;
        });
    };
    for (const auto& [name, bytes] : after)
        if (!before.count(name) && isWorkingFile(name)) add(name + " left behind");
    if (obstacle) {
        for (const auto& [name, kind] : kinds(other))
            if (!otherWas.kinds.count(name)) add("elsewhere/" + name + " left behind");
        if (!fs::is_character_file("/dev/full")) add("/dev/full is no longer a device");
    }
    if (failed) {
        const auto kindsAfter = kinds(dir);
        for (const auto& [name, bytes] : before) {
            if (isScratch(name)) continue;
            const auto it = after.find(name);
            if (it == after.end()) {
                add(name + " removed by a failing run");
            } else if (it->second != bytes) {
                // a listing cut after the results were put in place leaves them whole
                const std::string whole = listingOnly ? readBack(name, spare) : "";
                if (!listingOnly || whole == "?")
                    add(name + " changed by a failing run");
                else
                    add(whole);
            }
        }
        for (const auto& [name, kind] : was.kinds) {
            const auto it = kindsAfter.find(name);
            if (!isScratch(name) && it != kindsAfter.end() && it->second != kind)
                add(name + ", a " + kind + ", left a " + it->second + " by a failing run");
            if (!isScratch(name) && it == kindsAfter.end() && !before.count(name))
                add(name + ", a " + kind + ", removed by a failing run");
        }
        const FolderState otherNow = stateOf(other);
        if (otherNow.kinds != otherWas.kinds || otherNow.bytes != otherWas.bytes)
            add("the file a link leads to changed by a failing run");
        // what a failing run keeps, its error or its output says where
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string output = said + "\n" + readAll(work / "m.log");
        for (const auto& [name, bytes] : after)
            if (t.namesWhatItKeeps && !before.count(name) && !isScratch(name) &&
                !isWorkingFile(name) && !names(output, name))
                add(name + " left by a failing run that does not name it");
        if (t.checkFailed) add(t.checkFailed());
    } else if (why.empty()) {
        if (!m.mustFail.empty()) add("accepted " + m.mustFail + " and ended well");
        // every file the run wrote must read back as written
        for (const auto& [name, bytes] : after) {
            const auto was = before.find(name);
            if ((was != before.end() && was->second == bytes) || isScratch(name) ||
                isWorkingFile(name))
                continue;
            const std::string whole = readBack(name, spare);
            if (whole != "?") add(whole);
        }
        add(modesVerdict(m, dir, was, after));
        if (t.check) {
            try {
                add(t.check());
            } catch (const xrayc::XCErr& e) {
                add("its result could not be checked: " + errorText(e));
            }
        }
    }
    fs::current_path(work);
    return why;
}

inline std::string tail(const std::string& s, size_t n) {
    return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}

// What a run on the valid files did, from a run in a forked child (the command's state stays
// out of the harness's process): the files it wrote and their sizes, the sizes its file-size
// limits are drawn below; the files its folder held; and how long it took.
struct GoodRun {
    Mutant valid;
    std::map<std::string, uintmax_t> written;
    std::vector<std::string> held;
    double seconds = 0;
};

inline GoodRun goodRun(const Target& t, const fs::path& work,
                       const std::map<std::string, std::string>& bases) {
    GoodRun good;
    good.valid.file = t.files.front().file;
    good.valid.bytes = bases.at(good.valid.file);
    xrayc::thrTerminateGlobalThreadPool();
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return good;
    const pid_t pid = fork();
    if (pid < 0) return good;
    if (pid == 0) {
        close(fds[0]);
        const int fd = ::open((work / "m.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        const fs::path dir = prepareFolder(t, work, good.valid);
        // a file written again is a new file put in place of the old, or one appended to
        const auto identities = [&dir] {
            std::map<std::string, std::pair<ino_t, off_t>> v;
            for (const auto& e : fs::directory_iterator(dir)) {
                struct stat st {};
                if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0)
                    v[e.path().filename().string()] = {st.st_ino, st.st_size};
            }
            return v;
        };
        const auto before = identities();
        std::string report;
        for (const auto& [name, id] : before) report += "H " + name + "\n";
        fs::current_path(dir);
        int rc = 1;
        const auto t0 = std::chrono::steady_clock::now();
        try {
            rc = t.run();
        } catch (...) {
        }
        report +=
            "T " +
            std::to_string(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()) +
            "\n";
        if (rc == 0)
            for (const auto& [name, id] : identities()) {
                const auto was = before.find(name);
                if (was == before.end() || was->second != id)
                    report += "W " + std::to_string(id.second) + " " + name + "\n";
            }
        if (write(fds[1], report.data(), report.size()) < 0) _exit(75);
        _exit(0);
    }
    close(fds[1]);
    FILE* rd = fdopen(fds[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    for (ssize_t n; (n = getline(&line, &cap, rd)) > 0;) {
        std::istringstream is(std::string(line, static_cast<size_t>(n)));
        std::string what, name;
        uintmax_t size = 0;
        is >> what;
        if (what == "H" && is >> name) good.held.push_back(name);
        if (what == "T") is >> good.seconds;
        if (what == "W" && is >> size >> name) good.written[name] = size;
    }
    free(line);
    fclose(rd);
    (void)testutil::reap(pid);
    return good;
}

// The runs of a target on its valid files under file-size limits: n sizes spread from one byte
// to just under the largest file a good run writes. The error may name any file the good run
// wrote larger than the limit, a listing only when it grew past the limit too: a listing named
// in place of a result the limit cut would hide the result's failure.
inline std::vector<Mutant> limitMutants(const Target& t, const GoodRun& good, int n) {
    std::vector<Mutant> v;
    if (n <= 0) return v;
    uintmax_t largest = 0;
    for (const auto& [name, size] : good.written) largest = std::max(largest, size);
    if (largest < 2) {
        ADD_FAILURE() << t.name << ": a run on the valid files wrote nothing to limit";
        return v;
    }
    for (int i = 0; i < n; ++i) {
        const long limit = n == 1
                               ? static_cast<long>(largest - 1)
                               : 1 + static_cast<long>((largest - 2) * static_cast<uintmax_t>(i) /
                                                       static_cast<uintmax_t>(n - 1));
        Mutant m = good.valid;
        m.kind = Kind::Limit;
        m.seed = static_cast<uint64_t>(limit);
        m.fsize = limit;
        m.note = "a file-size limit of " + std::to_string(limit) + " bytes";
        m.mustFail = m.note;
        for (const auto& [name, size] : good.written)
            if (size > static_cast<uintmax_t>(limit)) m.namedAny.push_back(name);
        v.push_back(m);
    }
    return v;
}

// The runs of a target on its valid files with an obstacle where it puts its output: a folder
// or a read-only folder must fail the run, naming the output (a read-only folder: any file the
// run writes); a link may be written over or refused, naming the output. The folder is removed
// at n moments of a run drawn from the run's seed: the run may fail, naming any file of its
// folder, or end well when the removal came late.
inline std::vector<Mutant> obstacleMutants(const Target& t, const GoodRun& good, int n) {
    std::vector<Mutant> v;
    if (t.obstructed.empty()) return v;
    for (const Obstacle o : {Obstacle::Folder, Obstacle::DanglingLink, Obstacle::DeviceLink,
                             Obstacle::LinkElsewhere, Obstacle::ReadOnly}) {
        Mutant m = good.valid;
        m.kind = Kind::Obstacle;
        m.obstacle = o;
        m.at = t.obstructed;
        m.note = obstacleNote(o, m.at);
        if (o == Obstacle::Folder || o == Obstacle::ReadOnly) m.mustFail = m.note;
        if (o == Obstacle::ReadOnly)
            for (const auto& [name, size] : good.written) m.namedAny.push_back(name);
        else
            m.named = m.at;
        v.push_back(m);
    }
    Rng r(nameHash(t.name + " removed") ^ envSeed());
    for (int i = 0; i < n; ++i) {
        Mutant m = good.valid;
        m.kind = Kind::Obstacle;
        m.obstacle = Obstacle::Removed;
        const double share = 0.05 + 0.9 * static_cast<double>(r.below(1000)) / 1000;
        m.removeAfter = share * good.seconds;
        char note[96];
        std::snprintf(note, sizeof note, "the run's folder removed after %.0f %% of a run (%.3f s)",
                      100 * share, m.removeAfter);
        m.note = note;
        m.seed = static_cast<uint64_t>(1000 * share);
        for (const auto& [name, size] : good.written) m.namedAny.push_back(name);
        m.namedAny.insert(m.namedAny.end(), good.held.begin(), good.held.end());
        // or one of the working files and temporaries it makes on its way
        m.namedAny.insert(m.namedAny.end(), {"unsorted", "corrfilt", "zentaTemp"});
        std::sort(m.namedAny.begin(), m.namedAny.end());
        m.namedAny.erase(std::unique(m.namedAny.begin(), m.namedAny.end()), m.namedAny.end());
        v.push_back(m);
    }
    return v;
}

// One line of the child's report: no line ends inside.
inline std::string oneLine(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

struct Verdict {
    size_t index;
    std::string why;
    std::string output;  // the mutant's own output, sanitizer reports included
    double secs = 0;
};

// Runs mutants[from..] in a forked child, one after the other, each under its own time limit;
// the child stops at a crash, a sanitizer report or a hang, which then is the verdict of the
// mutant it had started. Returns the failures met and the index to go on from.
inline std::vector<Verdict> runBatch(const Target& t, const fs::path& work,
                                     const std::vector<Mutant>& mutants, size_t from, size_t to,
                                     size_t* next, int* nRefused) {
    // the pool's workers do not survive a fork: the child starts its own
    xrayc::thrTerminateGlobalThreadPool();
    std::fflush(stdout);
    std::fflush(stderr);
    const fs::path log = work / "m.log";
    int fds[2];
    if (pipe(fds) != 0) {
        *next = to;
        return {{from, "pipe failed", "", 0}};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *next = to;
        return {{from, "fork failed", "", 0}};
    }
    if (pid == 0) {
        close(fds[0]);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (in >= 0) dup2(in, 0);
        signal(SIGALRM, SIG_DFL);
        for (size_t i = from; i < to; ++i) {
            // the log holds the current mutant's output only
            std::fflush(stdout);
            std::fflush(stderr);
            if (fd >= 0 && ftruncate(fd, 0) == 0) lseek(fd, 0, SEEK_SET);
            const std::string start = "S " + std::to_string(i) + "\n";
            if (write(fds[1], start.data(), start.size()) < 0) _exit(75);
            const auto t0 = std::chrono::steady_clock::now();
            alarm(static_cast<unsigned>(t.seconds));
            bool refused = false;
            const std::string why = judge(t, work, mutants[i], &refused);
            alarm(0);
            const double secs =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::fflush(stdout);
            std::fflush(stderr);
            const std::string done =
                "D " + std::to_string(i) + " " + (refused ? "1 " : "0 ") + std::to_string(secs) +
                " " + oneLine(why.substr(0, 600)) + "\n" +
                (why.empty() ? "" : "O " + oneLine(tail(readAll(log), 1000)) + "\n");
            if (write(fds[1], done.data(), done.size()) < 0) _exit(75);
        }
        _exit(0);
    }
    close(fds[1]);
    std::vector<Verdict> out;
    FILE* rd = fdopen(fds[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    size_t started = from;
    bool open = false;
    const auto t0 = std::chrono::steady_clock::now();
    while ((n = getline(&line, &cap, rd)) > 0) {
        std::string s(line, static_cast<size_t>(n));
        if (!s.empty() && s.back() == '\n') s.pop_back();
        if (s.rfind("S ", 0) == 0) {
            started = std::stoul(s.substr(2));
            open = true;
        } else if (s.rfind("D ", 0) == 0) {
            std::istringstream is(s.substr(2));
            size_t i = 0;
            int wasRefused = 0;
            double secs = 0;
            is >> i >> wasRefused >> secs;
            *nRefused += wasRefused;
            std::string why;
            std::getline(is, why);
            if (!why.empty() && why[0] == ' ') why.erase(0, 1);
            open = false;
            if (!why.empty()) out.push_back({i, why, "", secs});
        } else if (s.rfind("O ", 0) == 0 && !out.empty()) {
            out.back().output = s.substr(2);
        }
    }
    free(line);
    fclose(rd);
    const int status = testutil::reap(pid);
    *next = to;
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && open) {
        std::string why;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            why = "hang: still running after " + std::to_string(t.seconds) + " s";
        else if (WIFSIGNALED(status))
            why = std::string("crash: signal ") + strsignal(WTERMSIG(status));
        else
            why = "crash or sanitizer report: exit status " + std::to_string(WEXITSTATUS(status));
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.push_back({started, why, tail(readAll(log), 1000), secs});
        *next = started + 1;
    }
    return out;
}

// The mutants of one target: first its fixed cases, then the regression seeds, then
// count x ZENTA_FUZZ_ROUNDS new ones under ZENTA_FUZZ_SEED. Each failing mutant is one test
// failure; a mutant that fails after others in one process is run again alone, and a failure
// it does not repeat is only noted.
inline void runTarget(const Target& t, const fs::path& work, int count,
                      const std::vector<uint64_t>& regressions = {},
                      const std::vector<Case>& cases = {}) {
    const int rounds = std::max(1, envInt("ZENTA_FUZZ_ROUNDS", 1));
    const uint64_t runSeed = envSeed();
    std::map<std::string, std::string> bases;
    for (const Input& f : t.files) {
        bases[f.file] = readAll(t.baseDir / f.file);
        ASSERT_FALSE(bases[f.file].empty()) << t.name << ": base file " << f.file << " is empty";
    }
    for (const std::string& f : t.layoutFiles) {
        bases[f] = readAll(t.baseDir / f);
        ASSERT_FALSE(bases[f].empty()) << t.name << ": base file " << f << " is empty";
    }
    std::vector<uint64_t> seeds = regressions;
    for (int i = 0; i < count * rounds; ++i) {
        const uint64_t seed = mutantSeed(t.name, runSeed, i);
        if (std::find(regressions.begin(), regressions.end(), seed) == regressions.end())
            seeds.push_back(seed);
    }
    for (int i = 0; i < t.layoutCount * rounds; ++i) {
        const uint64_t seed = mutantSeed(t.name + " layout", runSeed, i) | kLayoutSeed;
        if (std::find(regressions.begin(), regressions.end(), seed) == regressions.end())
            seeds.push_back(seed);
    }
    std::vector<Mutant> mutants;
    for (const Case& c : cases) mutants.push_back(mutantOf(c));
    for (uint64_t seed : seeds) mutants.push_back(mutantOf(t, bases, seed));
    if (t.limits > 0 || !t.obstructed.empty()) {
        const GoodRun good = goodRun(t, work, bases);
        for (Mutant& m : limitMutants(t, good, t.limits * rounds)) mutants.push_back(std::move(m));
        for (Mutant& m : obstacleMutants(t, good, t.removals * rounds))
            mutants.push_back(std::move(m));
    }

    const fs::path keepDir = fs::path(ZENTA_BINARY_DIR) / "fuzz-failures";
    int failures = 0, refused = 0;
    size_t i = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (i < mutants.size()) {
        size_t next = i;
        size_t to = mutants.size();
        if (t.freshProcess) {
            to = i + 1;
            if (mutants[i].mustFail.empty())
                while (to < mutants.size() && mutants[to].mustFail.empty()) ++to;
        }
        for (Verdict& v : runBatch(t, work, mutants, i, to, &next, &refused)) {
            const Mutant& m = mutants[v.index];
            const std::string label = m.kind == Kind::Case ? "case \"" + m.note + "\""
                                      : m.kind == Kind::Limit || m.kind == Kind::Obstacle
                                          ? m.note
                                          : "seed " + std::to_string(m.seed);
            if (v.index != i) {
                // alone, in a fresh process, as the table of regressions replays it
                size_t again = 0;
                int ignored = 0;
                const auto alone =
                    runBatch(t, work, mutants, v.index, v.index + 1, &again, &ignored);
                if (alone.empty()) {
                    std::printf("%s %s: failed only after other mutants: %s\n", t.name.c_str(),
                                label.c_str(), v.why.c_str());
                    continue;
                }
                v = alone.front();
            }
            ++failures;
            fs::create_directories(keepDir);
            const std::string stem =
                t.name + "_" +
                (m.kind == Kind::Case || m.kind == Kind::Obstacle ? "case" + std::to_string(v.index)
                                                                  : std::to_string(m.seed)) +
                "_";
            std::string kept;
            std::vector<std::pair<std::string, std::string>> files = {{m.file, m.bytes}};
            files.insert(files.end(), m.more.begin(), m.more.end());
            for (const auto& [name, bytes] : files) {
                const fs::path keep = keepDir / (stem + fs::path(name).filename().string());
                writeAll(keep, bytes);
                kept += (kept.empty() ? "" : ", ") + keep.string();
            }
            ADD_FAILURE() << t.name << " " << label << " kind " << kindName(m.kind) << " file "
                          << m.file << " (" << oneLineShown(m.note) << "): " << v.why << " after "
                          << v.secs << " s\n  kept as " << kept << "\n  output: " << v.output;
        }
        i = next;
    }
    fs::remove_all(work / "m");
    std::printf(
        "%s: %zu mutants (%d refused by a failing run), %d failed, %.1f s (run seed %llu)\n",
        t.name.c_str(), mutants.size(), refused, failures,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
        static_cast<unsigned long long>(runSeed));
}

}  // namespace fuzz
