/*
 * Builds the fixed menu texts of the INTEGRATE command and provides the helpers behind some of its
 * menu actions. The menu strings are put together once, during static initialization, and are
 * constant afterwards. The three reset functions share one table-driven routine that writes a
 * chosen column of values into the pool entry after a console confirmation. The renaming code
 * takes file names apart into name parts and merges a new name part back with the remaining parts
 * of the old name. The run listing writes fixed-width rows and tolerates lists of unequal length.
 */
#include "commands/intcmd.h"

#include <initializer_list>

#include "console/ask_lib.h"
#include "console/list_lib.h"
#include "xrayc/fnm_lib.h"
#include "xrayc/str_lib.h"

namespace {

// Menu lines are stored at this width plus one newline, so line n (from 0) of a template starts at
// character n * 80.
const size_t MenuWidth = 79;

// One template from its lines, each padded with blanks to the menu width.
std::string menuOf(std::initializer_list<const char*> lines) {
    std::string menu;
    for (const char* l : lines) {
        std::string line(l);
        // Besides padding short lines, resize cuts longer ones, so text beyond column 79 of a
        // template line would be lost without any message.
        line.resize(MenuWidth, ' ');
        menu += line + "\n";
    }
    return menu;
}

const char* const Rule =
    "_______________________________________________________________________________";

// ---- least-squares option sets ----

enum class LsKind { Real, Int, Switch };

// One row of the defaults table: the argument name in the pool entry, the setter its value needs,
// and its value in each of the three sets.
struct LsOption {
    const char* name;
    LsKind kind;
    // Integer options are held as doubles too, so that one row layout serves all kinds; small
    // whole numbers such as 4096 survive the cast back to int exactly. Switch rows ignore these
    // columns.
    double v60, v70, v80;
};

// In the order they are set; the switch takes "N" in every set.
const LsOption LsOptions[] = {
    {"/LSVD", LsKind::Real, 0.0001, 0.0001, 0.00005},
    {"/GSVD", LsKind::Real, 0.0001, 0.000001, 0.000001},
    {"/LMARQ", LsKind::Real, 0.001, 0.001, 0.002},
    {"/GMARQ", LsKind::Real, 0.001, 0.001, 0.002},
    {"/ZW", LsKind::Real, 1.0, 1.0, 1.0},
    {"/CYCLIM", LsKind::Int, 25, 25, 25},
    {"/LMIN", LsKind::Int, 0, 0, 0},
    {"/GMIN", LsKind::Int, 0, 0, 0},
    {"/WTMETH", LsKind::Int, 1, 2, 2},
    {"/MMIC", LsKind::Real, 20.0, 20.0, 20.0},
    {"/SMIC", LsKind::Real, 20.0, 20.0, 20.0},
    {"/NSIM", LsKind::Int, 0, 0, 32},
    {"/SEED", LsKind::Int, 0, 0, 0},
    {"/MCVERB", LsKind::Int, 1, 1, 1},
    {"/MCREFLIM", LsKind::Int, 4096, 4096, 4096},
    {"/MCESDS", LsKind::Switch, 0, 0, 0},
};

enum class LsSet { V60, V70, V80 };

// Works through the whole table in order once the user agrees. The version text appears only in
// the question; the set alone decides the values, so a caller must pass a matching pair.
void resetLs(CmdCommand* poolCmd, LsSet set, const char* version) {
    // The default answer is No, and declining returns before the first option is touched, so a
    // reset is never left half done by the answer.
    if (!yask(std::string("Reset LS Menu to ") + version + " defaults: are you sure?", false))
        return;
    for (const LsOption& o : LsOptions) {
        // Picks the column for the set, with V80 as the remaining case. For /NSIM this gives 0 for
        // V60 and V70 but 32 for V80.
        const double v = set == LsSet::V60 ? o.v60 : set == LsSet::V70 ? o.v70 : o.v80;
        switch (o.kind) {
            case LsKind::Real:
                poolCmd->setArgFromReal(o.name, v, false);
                break;
            case LsKind::Int:
                poolCmd->setArgFromInt(o.name, static_cast<int>(v), false);
                break;
            case LsKind::Switch:
                poolCmd->setArgFromString(o.name, "N", false);
                break;
        }
    }
}

// ---- output names ----

bool isBlank(const std::string& s) {
    // An empty string also counts as blank, because the search then finds nothing and returns
    // npos.
    return s.find_first_not_of(" \t\n") == std::string::npos;
}

std::string namePart(const std::string& s) {
    std::string n;
    xrayc::fnmMask(s, "A", &n);
    return n;
}

std::string firstName(const std::string& list) {
    std::vector<std::string> names;
    xrayc::fnmBreakList(list, &names, 1);
    // An empty list yields an empty string rather than an access to a missing element; callers
    // test for that to choose a fallback.
    return names.empty() ? std::string() : names[0];
}

// After "Z" and "z" comes "a"; any other character is followed by the next code.
char nextLetter(char c) {
    // Wrapping to lower case still covers the alphabet, since names are compared without regard to
    // case: 26 steps from 'M' give M to Z, then a to l.
    if (c == 'Z' || c == 'z') return 'a';
    return static_cast<char>(static_cast<unsigned char>(c) + 1);
}

// The name must already be a bare name part, because only the entries of the list are reduced
// before comparing. Two files that differ just in directory or extension therefore clash.
bool clashes(const std::string& name, const std::vector<std::string>& vCheck) {
    for (const std::string& other : vCheck)
        if (xrayc::strCompare(name, namePart(other), true) == 0) return true;
    return false;
}

// Candidates tried per pass, one full turn of the alphabet when the starting character is a
// letter.
const int NameLetters = 26;
// Bounds the search: 11 passes of 26 candidates give at most 286 names before it gives up.
const int NamePasses = 11;

// ---- the table of runs ----

const int RunNameWidth = 22;
// One more than the limit used for trimming names, so a name of 22 characters is still followed by
// a blank before the next column.
const int RunFieldWidth = 23;
const int RunFramesWidth = 7;

std::string leftIn(const std::string& s, int width) {
    std::string t = xrayc::fnmTrim(s, RunNameWidth);
    t.resize(static_cast<size_t>(width), ' ');
    return t;
}

// Text that already fills the width is returned whole, so a large number widens the row instead of
// losing digits. The test also keeps the unsigned subtraction from wrapping; "120" in a width of 7
// gets four blanks.
std::string rightIn(const std::string& s, int width) {
    const size_t w = static_cast<size_t>(width);
    return s.size() >= w ? s : std::string(w - s.size(), ' ') + s;
}

// Reads past the end give a default value, an empty string or 0, so a list shorter than the input
// names still produces a complete row.
template <class T>
T entry(const std::vector<T>& v, size_t i) {
    return i < v.size() ? v[i] : T();
}

}  // namespace

// ---- menus ----

const std::string mMainMenu = menuOf({
    "[T]Title: ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[I]Input frame 1: ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[M]KRP / SPIN  filename: ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[C]Spatial cal filename: ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[N]#Frames: ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[W]Timeout(sec) ~~~~~~~~~               [Z]Beam monitor ~   [E]Exposure ~~~~~~~",
    "[2]Monochr 2Th  ~~~~~~~~~ Roll ~~~~~~~~ [B]Batch#  ~~~~~~   [K]Crystal  ~~~~~~~",
    Rule,
    "[R]Output refl filename: ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[F]Snapshot freq ~~~~~ [+]Append ~      [U]Resolution ~~~~~ [#]I/sigma ~~~~~~~~",
    "[V]Verbosity ~~~~~~~~~ Plotfiles ~      [J]Sample Map ~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[P]PointGp ~~~~~~~~~~~~~~~~~~~~~~~~~~~~ Lattice ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    Rule,
    "[S]Spot size:          X(deg) ~~~~~~~~~ Y(deg) ~~~~~~~~~~~  Z(deg) ~~~~~~~~~~~~",
    "[H]Strong thresh (I/sigma) ~~~~~~~~~~~~ [O]Wide frames ~    [L]LS profile fit ~",
    Rule,
    "[Y]Local ref:  Freq ~~~~ CrySys ~~~~~~~ Mask ~~~~~~~~~~~~~~ |-|LS options...",
    "[G]Global ref: Enab ~    CrySys ~~~~~~~ Mask ~~~~~~~~~~~~~~ [X]RLV Err ~~~~~~~~",
    Rule,
    "|A|Advanced options...                  |D|Enter new default base filename",
    "|!|Begin integration                    |Q|Quit -- return to previous menu",
    Rule,
});

const std::string mAdvancedMenu = menuOf({
    "[S]Fixed spot size ~   [G]Size bias  ~~~~~~~   [I]Max satellite index ~~~~~~~",
    "[A]Max allowed missing intensity     ~~~~~~~   [/]Twin box size ratio ~~~~~~~",
    "[2]Twin overlaps: Separation factor  ~~~~~~~   Minimum common volume  ~~~~~~~",
    "[V]Box volume target ~~~~~~  @ res.  ~~~~~~~   [#]Best-plane BG       ~",
    "[P]Profiles: Threshold, Blend ~~~~~~       ~   [*]Deconvolve alpha12 doublet ~",
    "[L]LS Fit: Max I/sigma,Weight ~~~~~~ ~~~~~~~   Worst resolution ~~~~~~~~~~~~~",
    "[Z]Lorentz cutoff: for output ~~~~~~           for model profiles ~~~~~~~~~~~",
    "[W]Profile XYZ half-widths  ~~ ~~ ~~           [U]Frame queue half-width ~~~~",
    Rule,
    "[X]Active mask filename ~~~~~~~~~~~~~~~~~~~~~~ [Y]Median ~~~ Shrink ~~~~~~~~~",
    "[C]BG length ~~~~ [J]Ind.Offsets ~             [M]Active mask threshold ~~~~~",
    Rule,
    "[K]Keep temps ~   [T]No correl. filter    ~    [=]DA cell ph,ap ~~~~~  ~~~~~~",
    "[D]No decay   ~   [%]Topped-peak filter   ~    [F]Full overlaps as singlets ~",
    "[B]Beam monitor:  normalize separate runs ~    [R]Write mark-up frames      ~",
    "[E]Machine error:  Fraction of I     ~~~~~~    ESD scale factor ~~~~~",
    "[O]Scale for orientation update length ~~~~    [N]Refls in global ref ~~~~~~~",
    Rule,
    "[H]Override input frame header  Angles ~~~~~~~~~ ~~~~~~~~~ ~~~~~~~~~ ~~~~~~~~~",
    "             #Exposures: ~~~~~  Axis: ~~~~~  Width: ~~~~~~~~  Time: ~~~~~~~~~~",
    "[-]Get distance from frames ~                  |Q|Quit: back to previous menu",
    Rule,
});

const std::string mLSMenu = menuOf({
    "[F]Relative SVD filter threshold  (local) ~~~~~~~~~~~~~~~~~",
    "[G]Relative SVD filter threshold (global) ~~~~~~~~~~~~~~~~~",
    "[M]Minimum elements to filter  (local) ~~~~~~~~~~~~~~~~~~~~",
    "[N]Minimum elements to filter (global) ~~~~~~~~~~~~~~~~~~~~",
    Rule,
    "[X]Starting Marquardt expansion term  (local) ~~~~~~~~~~~~~",
    "[Y]Starting Marquardt expansion term (global) ~~~~~~~~~~~~~",
    Rule,
    "[Z]Multiplier for weights of Z terms ~~~~~~~~~~~~~~~~~~~~~~",
    "[C]Maximum number of LS cycles ~~~~~~~~~~~~~~~  [W]Weighting method ~~~~~~~~~~~",
    Rule,
    "[I]# of systematic-error simulations ~~~~~~~~~  [E]Seeding method ~~~~~~~~~~~~~",
    "[#]Max reflections/component ~~~~~~~~~~~~~~~~~  [V]Simulation verbosity ~~~~~~~",
    "[U]Positional error unaccounted for in model (microns) ~~~~~~~~~~~~~~~~~~~~~~~~",
    "[R]Residual spatial distortion (microns) ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~",
    "[>]Write unit-cell ESDs from simulations to output .krp files ~~~~~~~~~~~~~~~~~",
    Rule,
    "|D|Reset LS Options to V8.0 defaults",
    "|7|Reset LS Options to V7.0 defaults",
    "|6|Reset LS Options to V6.0 defaults",
    "|Q|Quit: back to previous menu",
    Rule,
});

// These characters match the entries written between vertical bars in the templates, while other
// entries use square brackets. The two must be kept in step: '-' is an action here, but in the
// advanced menu it stands in brackets and is absent from that menu's string.
const std::string mMainMenuCommands = "Q!AD-";
const std::string mAdvancedMenuCommands = "Q";
const std::string mLSMenuCommands = "D76Q";

// ---- least-squares option sets ----

void intcmdSetLS60Defaults(CmdCommand* poolCmd) {
    resetLs(poolCmd, LsSet::V60, "V6.0");
}

void intcmdSetLS70Defaults(CmdCommand* poolCmd) {
    resetLs(poolCmd, LsSet::V70, "V7.0");
}

void intcmdSetLS80Defaults(CmdCommand* poolCmd) {
    resetLs(poolCmd, LsSet::V80, "V8.0");
}

// ---- output names and the table of runs ----

void intcmdNewFilenames(CmdCommand* poolCmd) {
    std::string base = sask("New base filename (blank to exit without making changes)?", "");
    // Only leading spaces are removed; an answer of nothing but spaces becomes empty and is caught
    // by the blank test below, which also covers tabs.
    const size_t first = base.find_first_not_of(' ');
    base = first == std::string::npos ? std::string() : base.substr(first);
    if (isBlank(base)) return;

    struct Rename {
        const char* arg;
        const char* question;
        const char* fallback;
    };
    // The fallback is used when the argument has no name yet, so the merge still has an extension
    // to take over.
    const Rename renames[] = {
        {"$1", "Change input frame filename to ", "*.qfrm"},
        {"/ORIENTATION", "Change input .krp / .spin filename to ", "*.krp"},
        {"/SPATIAL", "Change input spatial filename to ", "*._ix"},
        {"$2", "Change output reflection filename to ", "*.raw"},
    };
    // Each accepted name is stored before the next question is asked, and a No skips just that one
    // file, so earlier changes stay whatever follows.
    for (const Rename& r : renames) {
        // An argument may hold a list of names; the proposal is built from the first one alone.
        std::string current = firstName(poolCmd->getArgAsString(r.arg, false));
        if (current.empty()) current = r.fallback;
        std::string proposal;
        xrayc::fnmMerge(base, current, &proposal);
        if (yask(r.question + proposal + "?", true))
            poolCmd->setArgFromString(r.arg, proposal, false);
    }
}

int intcmdNewBaseName(const std::string& sOldName, char cLetter, std::vector<std::string>& vCheck,
                      std::string* sNewName) {
    std::string stem = namePart(sOldName);
    // The last character gives way to the letter. The test is needed because pop_back on an empty
    // string is undefined; an empty name part simply leaves the letter as the whole name.
    if (!stem.empty()) stem.pop_back();
    // Kept before the search because the stem grows with every pass, and the failure path needs
    // the original first candidate.
    const std::string firstTried = stem + cLetter;
    for (int pass = 0; pass < NamePasses; ++pass) {
        char c = cLetter;
        // The letter restarts at cLetter in every pass. With name part "run1" and 'a', the first
        // pass tries "runa" to "runz" and the second "runaa" to "runaz".
        for (int k = 0; k < NameLetters; ++k, c = nextLetter(c)) {
            const std::string candidate = stem + c;
            if (!clashes(candidate, vCheck)) {
                // The old name supplies the parts that the bare candidate lacks. The list is not
                // extended with the result, so a caller that needs several distinct names must add
                // each one itself.
                xrayc::fnmMerge(candidate, sOldName, sNewName);
                return 0;
            }
        }
        stem += cLetter;
    }
    // The output is filled in on failure too, with a name that is known to clash, so the return
    // value has to be checked before it is used.
    xrayc::fnmMerge(firstTried, sOldName, sNewName);
    return -1;
}

void intcmdListMultipleRuns(int iRun, int iBatch, const std::vector<std::string>& vInNames,
                            const std::vector<std::string>& vOutNames,
                            const std::vector<std::string>& vKRPNames,
                            const std::vector<int>& vNFrames) {
    // The number of input names sets the number of rows; the other lists are merely looked up by
    // the same index.
    if (vInNames.size() < 2) return;
    listPutLine("");
    listPutLine("Multiple runs have been specified:");
    listPutLine("  (current run indicated with \"*\")");
    listPutLine(" FRAME                  MATRIX                 OUTPUT                 #FRAMES");
    for (size_t i = 0; i < vInNames.size(); ++i) {
        // Run indexes count from 0, and an iRun outside the list leaves every row unmarked.
        const bool current = static_cast<int>(i) == iRun;
        // A row is one marker character, three fields of 23 and a right-aligned count of 7, 77
        // columns in all, which is what the heading above is spaced for. Changing a width means
        // changing the heading as well.
        listPutLine(std::string(current ? "*" : " ") + leftIn(vInNames[i], RunFieldWidth) +
                    leftIn(entry(vKRPNames, i), RunFieldWidth) +
                    leftIn(entry(vOutNames, i), RunFieldWidth) +
                    rightIn(std::to_string(entry(vNFrames, i)), RunFramesWidth));
    }
    listPutLine("Current batch number is " + std::to_string(iBatch));
}
