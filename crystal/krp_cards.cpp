// The card table and the codes' names: the keys of the cards and which card a line starts
// with, the component a numbered card addresses, and the crystal systems, lattice centrings
// and anodes between their codes and the file's texts.
#include <cctype>
#include <cstring>
#include <string>

#include "crystal/krp_internal.h"

namespace krp_detail {

namespace {

// The position in this array is the card number, so the order must follow the Card enum: DATA is
// entry 33 here and 33 there. A key inserted in one place only would shift every later card.
const char* const kBaseKeys[48] = {
    "FILEID", "SITEID", "TITLE",  "CHEM",    "CELL",   "CELLSD", "ORT1",   "ORT2",
    "ORT3",   "SOURCE", "LIMITS", "MORPH",   "DNSMET", "CCOLOR", "CSIZE",  "ADPAR",
    "ADCOR",  "ZEROS",  "SMAP",   "BRAVAIS", "MOSAIC", "SYMM",   "ZENTOV", "ZENTTD",
    "ZENTGL", "QVEC",   "LATVEC", "WINV",    "REF2K",  "REF1K",  "REF05",  "REF1",
    "REF5",   "DATA",   "FACE",   "REF15",   "REF25",  "REF3K",  "REF35",  "REF4K",
    "REF45",  "REF5K",  "REF55",  "REF6K",   "REF65",  "REF7K",  "REF75",  "REF8K"};
// The numbered group, n in place of the digit, and the unnumbered card each one stands for.
const char* const kGroupKeys[kGroupSize] = {"ORT1", "ORT2",   "ORT3",   "ADCOR",  "ZEROS",
                                            "CELL", "CELLSD", "BRAVAI", "MOSAIC", "SYMM",
                                            "QVEC", "LATVEC", "WINV"};
// Runs parallel to kGroupKeys, entry for entry, since baseCard and the key builder use the same
// offset within a group.
const int kGroupBase[kGroupSize] = {ORT1,    ORT2,   ORT3, ADCOR, ZEROS,  CELL, CELLSD,
                                    BRAVAIS, MOSAIC, SYMM, QVEC,  LATVEC, WINV};

}  // namespace

CardTable::CardTable() {
    auto pad = [](std::string s) {
        // Padding to seven characters makes key[k][6] and six-character compares valid even for
        // short keys such as "CELL".
        s.resize(7, ' ');
        return s;
    };
    for (int k = 0; k < 48; ++k) key[k] = pad(kBaseKeys[k]);
    // Components 2 to 8 fill cards 48 to 138, thirteen per digit. For n = 3 and j = 3 the index is
    // 48 + 13 + 3 = 64, which gets "ADCOR3".
    for (int n = 2; n <= 8; ++n)
        for (int j = 0; j < kGroupSize; ++j)
            key[kGroupFirst + kGroupSize * (n - 2) + j] =
                pad(std::string(kGroupKeys[j]) + char('0' + n));
    key[ZENTMC] = pad("ZENTMC");
    // Marks keys that share their first six characters with another, such as "CELLSD " and
    // "CELLSD2", or "BRAVAIS" and "BRAVAI2". This must run after all keys are filled in.
    for (int k = 0; k < KRP_NCARDS; ++k)
        for (int m = 0; m < KRP_NCARDS; ++m)
            if (m != k && key[k].compare(0, 6, key[m], 0, 6) == 0) seven[k] = true;
}

const CardTable& cards() {
    static const CardTable t;
    return t;
}

// The unnumbered card a numbered card stands for.
int baseCard(int card) {
    // The remainder drops the component and keeps the place in the group: card 64 gives 16 % 13 =
    // 3, hence ADCOR.
    if (card >= kGroupFirst && card < kGroupFirst + 7 * kGroupSize)
        return kGroupBase[(card - kGroupFirst) % kGroupSize];
    return card;
}

bool sameNoCase(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        // A string that ends early matches only if the other ends at the same place, so a short
        // line never equals a longer key.
        if (a[i] == '\0' || b[i] == '\0') return a[i] == b[i];
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

int matchCard(const char* line) {
    // With six characters present, line[6] below is at worst the terminating NUL and can be read.
    if (std::strlen(line) < 6) return -1;
    const CardTable& t = cards();
    for (int k = 0; k < KRP_NCARDS; ++k) {
        if (!sameNoCase(line, t.key[k].c_str(), 6)) continue;
        // Without this test "CELLSD2" would stop at the unnumbered CELLSD, which comes first in
        // the table.
        if (t.seven[k] && std::toupper(static_cast<unsigned char>(line[6])) != t.key[k][6])
            continue;
        return k;
    }
    return -1;
}

char firstNonBlank(const char* line) {
    while (*line == ' ' || *line == '\t') ++line;
    return *line;
}

// Each mean is the alpha-1 and alpha-2 wavelengths weighted 2 to 1: for CU, (2 * 1.540562 +
// 1.54439) / 3 = 1.541838.
const Anode mTarget[5] = {{"CU", 1.541838f, 1.540562f, 1.54439f},
                          {"MO", 0.71073f, 0.7093f, 0.71359f},
                          {"AG", 0.560871f, 0.5594075f, 0.563798f},
                          {"FE", 1.937355f, 1.936042f, 1.93998f},
                          {"CR", 2.291002f, 2.2897f, 2.293606f}};

}  // namespace krp_detail

namespace {

using namespace krp_detail;

const char* const mCrySys[9] = {"Triclinic",
                                "Monoclinic(c-unique)",
                                "Monoclinic(b-unique)",
                                "Monoclinic(a-unique)",
                                "Orthorhombic",
                                "Tetragonal",
                                "Hexagonal",
                                "Rhombohedral",
                                "Cubic"};
// "RR" (rhombohedral on rhombohedral axes) and "X" (general centring) let codes 7 and 8
// survive a write and a read.
const char* const mCentering[9] = {"P", "A", "B", "C", "F", "I", "RO", "RR", "X"};

// Compares only the length of each table entry, so trailing blanks or further text do not matter.
// The first entry that fits wins, which works because no entry begins another; unmatched text,
// even an empty one, gives none.
int textToNum(const std::string& text, const char* const* table, int n, int first, int none) {
    for (int k = 0; k < n; ++k) {
        const size_t len = std::strlen(table[k]);
        if (text.size() >= len && sameNoCase(text.c_str(), table[k], static_cast<int>(len)))
            return k + first;
    }
    return none;
}

}  // namespace

std::string krpCrystalSystemToText(int code) {
    // Codes count from 1, and one outside 1 to 9 falls back to Triclinic.
    const char* t = code >= 1 && code <= 9 ? mCrySys[code - 1] : mCrySys[0];
    std::string s = t;
    // The longest name has 20 characters, so the fixed width of 21 cuts nothing and leaves at
    // least one blank.
    s.resize(21, ' ');
    return s;
}

std::string krpLatticeCenToText(int code) {
    const char* t = code >= 0 && code <= 8 ? mCentering[code] : mCentering[0];
    std::string s = t;
    s.resize(2, ' ');
    return s;
}

int krpCrystalSystemToNum(const std::string& text) {
    return textToNum(text, mCrySys, 9, 1, 1);
}

int krpLatticeCenToNum(const std::string& text) {
    return textToNum(text, mCentering, 9, 0, 0);
}

int krp_get_component(int card) {
    // Components count from 0, one below the digit in the key: "ADCOR3" is card 64, and 16 / 13 +
    // 1 = 2. Unnumbered cards and ZENTMC give 0.
    if (card >= kGroupFirst && card < kGroupFirst + 7 * kGroupSize)
        return (card - kGroupFirst) / kGroupSize + 1;
    return 0;
}
