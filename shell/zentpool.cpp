/*
 * Builds the table of commands the program understands and gives typed access to their arguments
 * by command and argument name. zentPoolInit empties the shared state and runs one builder per
 * command; a builder appends its command with add, then hangs arguments on the pointer it gets
 * back. Arguments holding lists point at limit records kept in the same state, so commands and
 * records are made and dropped together. The accessors at the end all look up through
 * zentPoolFindArg and raise an error when the name finds nothing; the integer and real ones also
 * raise when the value is of another kind. Before zentPoolInit and after zentPoolTerm the pool is
 * empty, so every lookup fails.
 */
#include "shell/zentpool.h"

#include <climits>
#include <memory>

#include "reflections/filtlib.h"
#include "shell/pgm_list.h"
#include "xrayc/err_lib.h"
#include "xrayc/str_lib.h"

namespace {

// PoolErr hands these three to its base class, so a throw here supplies just an item number, the
// source line and the text.
const char* const Facility = "POOL";
const int FacilityNumber = 2031;
const int DbgLevel = 10;

// The error types live in the unnamed namespace, so code outside can catch them as xrayc::XCErr
// but not by their own names.
class PoolErr : public xrayc::XCErr {
  public:
    PoolErr(int ier, int line, const std::string& msg)
        : xrayc::XCErr(FacilityNumber, ier, msg, Facility, line, DbgLevel) {}
};

// Item number 1. It covers three cases the text doesn't tell apart: no such command, no such
// argument in it, or an argument without an item.
class PoolErrBadName : public PoolErr {
  public:
    PoolErrBadName(int line, const std::string& cmd, const std::string& argname)
        : PoolErr(1, line, "Attempt to access non-existent pool item: ") {
        // The names are shown as the caller passed them, not as the pool spells them: asking SORT
        // for "/NONE" ends the message with "SORT /NONE".
        setMessage("Attempt to access non-existent pool item: " + cmd + " " + argname, -1, INT_MAX);
    }
};

// Item number 2. The type in the text is the one the caller asked for, not the one the item has;
// the string accessors take any type and do not raise this.
class PoolErrBadType : public PoolErr {
  public:
    PoolErrBadType(int line, const std::string& type, const std::string& cmd,
                   const std::string& argname)
        : PoolErr(2, line, "Attempt to access pool item as wrong type: ") {
        setMessage(
            "Attempt to access pool item as wrong type: (" + type + ")" + cmd + " " + argname, -1,
            INT_MAX);
    }
};

// Allowed values of free text (none: any text) and of every switch.
const std::vector<std::string> mNull;
// Switches are stored as this text, not as a flag, which is why the integer accessors translate
// between Y or N and 1 or 0.
const std::vector<std::string> mSwitchSet = {"Y", "N"};

// The pool's state: the commands and the user data of their validated-text arguments (an
// item and its clones point at its record), made by zentPoolInit, released by zentPoolTerm.
// The user data comes first so that the commands pointing at it go before it.
struct ZentPoolState {
    // Each record is allocated by itself, so its address stays put while the vector grows. The
    // arguments hold that bare address; storing the records by value would leave earlier arguments
    // dangling after a reallocation.
    std::vector<std::unique_ptr<CmdListOfIntUserData>> intLists;
    std::vector<std::unique_ptr<CmdListOfEnumUserData>> enumLists;
    std::vector<std::unique_ptr<PgmListOfMasksUserData>> maskLists;
    std::vector<std::unique_ptr<PgmListOfPtGpsUserData>> ptGpLists;
    // Lookups walk this list from the front and stop at the first match, so insertion order is
    // search order.
    Pool commands;
};
// Filled by zentPoolInit at run time, not during static initialisation.
ZentPoolState s_pool;

// Keeps a new user-data record in the pool's state and hands the validator its address.
template <typename T>
T* keep(std::vector<std::unique_ptr<T>>* owner) {
    // Every call makes a separate record, so changing the limits of one argument does not touch
    // another built with the same numbers. Fields that the calling helper does not set keep the
    // type's initial values.
    owner->push_back(std::make_unique<T>());
    return owner->back().get();
}

// Limits for an argument that takes a list of integers; lo and hi bound the numbers. Across these
// list helpers fill goes to m_minvals: 8 for the sample maps and lattice lists, 1 for the rest.
CmdListOfIntUserData* intList(int lo, int hi, int fill) {
    auto* u = keep(&s_pool.intLists);
    u->m_lo = lo;
    u->m_hi = hi;
    u->m_minvals = fill;
    return u;
}

// Masks are words rather than numbers, so there is no range to set, just the fill count.
PgmListOfMasksUserData* maskList(int fill) {
    auto* u = keep(&s_pool.maskLists);
    u->m_minvals = fill;
    return u;
}

PgmListOfPtGpsUserData* ptGpList(int fill) {
    auto* u = keep(&s_pool.ptGpLists);
    u->m_minvals = fill;
    return u;
}

// Lattice codes count from 0, as the INTEGRATE prompt lists them (0=P up to 8=X), hence the base
// of 0. INTEGRATE passes 0 to 8; STATISTICS passes 0 to 7, which leaves code 8, X, out of range.
CmdListOfEnumUserData* lattList(int lo, int hi, int fill) {
    auto* u = keep(&s_pool.enumLists);
    u->m_ibase = 0;
    u->m_lo = lo;
    u->m_hi = hi;
    u->m_minvals = fill;
    return u;
}

// Appends a command to the pool and hands it back for its arguments.
CmdCommand* add(const std::string& name, const std::string& serial, bool bPreamble) {
    // The command is owned through a pointer, so the address returned here stays good while
    // further commands are appended, until the pool is next reset.
    s_pool.commands.push_back(std::make_unique<CmdCommand>(name, serial, bPreamble));
    return s_pool.commands.back().get();
}

// "$1".."$9", "$A": positional parameters are named by one hexadecimal digit.
std::string positional(int n) {
    // n must lie in 0 to 15, as it indexes the digit string unchecked. positional(10) gives "$A",
    // the highest name used here: the last matrix element of FILTER and the tenth input file of
    // SORT.
    return std::string("$") + "0123456789ABCDEF"[n];
}

// Holds for 0 to 9 only: 10 would give ':', the character after '9', so SORT picks the letter for
// its tenth file itself.
char digit(int k) {
    return static_cast<char>('0' + k);
}

// Arguments that several commands define alike, under their own names and serials.
void addSmapArg(CmdCommand* c, const std::string& name, const std::string& serial) {
    // Takes letter J, sequence 0, of menu 0 in each command that calls it, so that place must stay
    // free there. The default is the single number "1", while the limits allow -8 to 8 so that a
    // negated sample number is accepted.
    c->addArgTextCustom(cmdArgQualifier, name, serial,
                        "Sample to which each component belongs (1-8; negate=unwanted)", "1",
                        pgmSMAPValidator, intList(-8, 8, 8), false, 'J', 0, 0);
}

void addListFileArg(CmdCommand* c, const std::string& name, const std::string& serial,
                    bool required) {
    // Takes letter L of menu 0. Only GLOBAL passes required as true; FILTER, SORT and STATISTICS
    // pass false. INTEGRATE does not use this helper and has its profile-fitting switch under L.
    c->addArgText(cmdArgQualifier, name, serial,
                  "Output listing filename ($LOG appends to current logfile", "$LOG", mNull,
                  required, 'L', 0, 0);
}

void addPointGroupArg(CmdCommand* c, const std::string& name, const std::string& serial) {
    // Takes letter P of menu 0. INTEGRATE defines its point group directly instead, with another
    // default ("mmm") and prompt, and puts the lattice behind it under the same letter.
    c->addArgTextCustom(cmdArgQualifier, name, serial, "Point group name(s)", "4/mmm",
                        pgmListOfPtGpsValidator, ptGpList(1), false, 'P', 0, 0);
}

// Reads m_item without a test, so callers must first have ruled out a null argument and a null
// item.
bool isIntValue(const CmdArgument* a) {
    const CmdItemType t = a->m_item->getType();
    return t == cmdInt || t == cmdIntSet;
}

}  // namespace

// Hands out the live list, not a copy: changes made through it are what the lookups below see.
// Pointers to its commands and arguments end with the next zentPoolInit or zentPoolTerm.
Pool& zentPool() {
    return s_pool.commands;
}

// The shortest forms of these commands (C, E, F, G, H, I, Q, SO, ST, SY) do not overlap, so the
// order of the builders does not decide which command a typed name finds. A new command that
// shares a shortest form with one of them would make it matter, since the first match wins.
void zentPoolInit() {
    // Starting from a fresh state lets this be called again: without it a second call would append
    // a duplicate of every command, and lookups would go on finding the old ones with their
    // changed values.
    s_pool = ZentPoolState{};
    zentPoolInitCONFIGURE();
    zentPoolInitEXIT();
    zentPoolInitFILTER();
    zentPoolInitGLOBAL();
    zentPoolInitHELP();
    zentPoolInitINTEGRATE();
    zentPoolInitQUIT();
    zentPoolInitSORT();
    zentPoolInitSTATISTICS();
    zentPoolInitSYSTEM();
    zentPoolInitPreamble();
}

// Drops commands and limit records alike. Pointers obtained earlier are dead afterwards, and the
// accessors raise PoolErrBadName until zentPoolInit has run again.
void zentPoolTerm() {
    s_pool = ZentPoolState{};
}

// Arguments below: kind, name ("*" ends the shortest form), serial, prompt, default, range or
// allowed values (and precisions for reals), required, menu letter, sequence, menu.

void zentPoolInitPreamble() {
    // The one entry added with bPreamble true. Its prompts are empty, and both frame dimensions
    // start at the bottom of their range, 512 out of 512 to 8192.
    CmdCommand* c = add("~", "ZENTA", true);
    c->addArgText(cmdArgParameter, "$1", "VERSION", "", "ZENTA V8", mNull, false, ' ', 0, 0);
    c->addArgInt(cmdArgParameter, "$2", "NROWS", "", 512, 512, 8192, false, ' ', 0, 0);
    c->addArgInt(cmdArgParameter, "$3", "NCOLS", "", 512, 512, 8192, false, ' ', 0, 0);
}

void zentPoolInitCONFIGURE() {
    // Where a prompt offers -9999 for "get from frames", the lower limit has to be -9999 as well,
    // or that value would fall outside the argument's own range. Raising such a limit to a
    // physically sensible minimum would shut it out.
    CmdCommand* c = add("C*ONFIGURE", "CONFIGURE", false);
    c->addArgText(cmdArgParameter, "$1", "CFGNAME", "Name of configuration file", "zenta.ini",
                  mNull, true, ' ', 0, 0);
    // A sample of how a real argument reads: 4 and 5 are the precisions, 0.01 the default, 0 to 99
    // the range, then not required, letter A, sequence 0, menu 0.
    c->addArgReal(cmdArgQualifier, "/A*IRMU", "AIRMU",
                  "Mass absorption coefficient for air, per cm", 4, 5, 0.01, 0, 99, false, 'A', 0,
                  0);
    // An integer argument has no precisions: here come the default -9999, the range -9999 to
    // 2147483647, not required, letter D, sequence 7, menu 0.
    c->addArgInt(cmdArgQualifier, "/BI*AS", "BIAS",
                 "For CCD, base offset per read-out, ADU (-9999=get from frames)", -9999, -9999,
                 2147483647, false, 'D', 7, 0);
    c->addArgReal(cmdArgQualifier, "/BR*ASS_SPACING", "BRASS_SPACING",
                  "Fiducial-plate hole spacing, CM (-9999=get from frames)", 3, 4, -9999, -9999,
                  9999, false, 'D', 3, 0);
    c->addArgReal(cmdArgQualifier, "/C*MTOGRID", "CM_TO_GRID",
                  "CM from front face to grid or phosphor (-9999=get from frames)", 2, 3, -9999,
                  -9999, 9999, false, 'D', 2, 0);
    // Heads the detector group under letter D, whose eleven members carry sequences 0 to 10. The
    // calls run alphabetically by name, so the sequence numbers and not the call order give the
    // group its order: type 0, pixels per cm 1, grid distance 2, and so on to the Y tiles at 10.
    // Unlike most of the group, the type defaults to a real value, 2.
    c->addArgInt(cmdArgQualifier, "/D*ETECTOR", "DETTYPE",
                 "Detector (0=MW,1=CCD,2=LYNE,3=MIRAL,-9999=get from frames)", 2, -9999, 3, false,
                 'D', 0, 0);
    // The three legacy switches of this command have neither serial nor prompt. This one starts as
    // Y; "/READ" and "/WRITE" start as N.
    c->addArgText(cmdArgSwitch, "/ED*IT", "", "", "Y", mSwitchSet, false, ' ', 0, 0)->setLegacy();
    c->addArgReal(cmdArgQualifier, "/EPERA*DU", "EPERADU",
                  "For CCD, electrons per A/D unit (-9999=get from frames)", 2, 3, -9999, -9999,
                  1e6, false, 'D', 5, 0);
    c->addArgReal(cmdArgQualifier, "/EPERP*HOTON", "EPERPHOTON",
                  "For CCD, electrons per x-ray photon (-9999=get from frames)", 2, 3, -9999, -9999,
                  1e6, false, 'D', 6, 0);
    c->addArgReal(cmdArgQualifier, "/FA*CETRN", "FACETRN",
                  "Normal-incidence transmittance of face plate", 4, 5, 0.8, 0.01, 1, false, 'T', 0,
                  0);
    c->addArgInt(cmdArgQualifier, "/FU*LLSCALE", "FULLSCALE",
                 "For CCD, full-scale value in ADU (-9999=get from frames)", -9999, -9999,
                 2147483647, false, 'D', 8, 0);
    // The default of 1 is the value that disables the correction, so it stays off until a smaller
    // absorption is given.
    c->addArgReal(cmdArgQualifier, "/PH*OSPHOR_ABS", "PHOSPHOR_ABS",
                  "Phosphor x-ray absorption, 0 to 1.0 (1.0 disables correction)", 4, 5, 1, 0, 1,
                  false, 'P', 0, 0);
    c->addArgReal(cmdArgQualifier, "/PI*XPERCM", "PIXPERCM",
                  "Number of pixels/CM (-9999=get from frames)", 3, 4, -9999, -9999, 9999, false,
                  'D', 1, 0);
    // Without a "*" the name must be typed in full. The read-noise qualifier needs at least
    // "/READN", one letter more, which keeps the two apart.
    c->addArgText(cmdArgSwitch, "/READ", "", "", "N", mSwitchSet, false, ' ', 0, 0)->setLegacy();
    c->addArgReal(cmdArgQualifier, "/READN*OISE", "READNOISE",
                  "CCD read noise,e-; or MIRAL noise floor(-9999=get from frames)", 2, 3, -9999,
                  -9999, 9999, false, 'D', 4, 0);
    c->addArgReal(cmdArgQualifier, "/V*ERTICAL_TILT", "VERTICAL_TILT",
                  "Tilt of goniometer wrt beam, deg (right-handed about lab Y)", 4, 5, 0, -30, 30,
                  false, 'V', 0, 0);
    c->addArgText(cmdArgSwitch, "/W*RITE", "", "", "N", mSwitchSet, false, ' ', 0, 0)->setLegacy();
    c->addArgInt(cmdArgQualifier, "/X*MOSAIC", "XMOSAIC",
                 "Number of detector mosaic tiles in X (-9999=get from frames)", -9999, -9999, 8,
                 false, 'D', 9, 0);
    c->addArgInt(cmdArgQualifier, "/Y*MOSAIC", "YMOSAIC",
                 "Number of detector mosaic tiles in Y (-9999=get from frames)", -9999, -9999, 8,
                 false, 'D', 10, 0);
}

void zentPoolInitEXIT() {
    // Has no arguments, so the pointer from add is not needed and any accessor call naming an
    // argument of this command raises PoolErrBadName.
    add("E*XIT", "", false);
}

void zentPoolInitHELP() {
    add("H*ELP", "", false);
}

void zentPoolInitQUIT() {
    add("Q*UIT", "", false);
}

void zentPoolInitSYSTEM() {
    // Needs two letters because SORT and STATISTICS also begin with S; a lone "S" is too short for
    // all three.
    add("SY*STEM", "", false);
}

void zentPoolInitINTEGRATE() {
    // The arguments are spread over three menus, given by the last number of each call. Letters
    // are reused from menu to menu: L is the profile-fitting switch in menu 0 and the summation
    // cut-offs in menu 1. An argument's place is therefore letter, sequence and menu together.
    // Qualifier names are not split that way: they are looked up across the whole command, so each
    // shortest form has to differ from those of all three menus.
    CmdCommand* c = add("I*NTEGRATE", "INTEGRATE", false);
    // menu 0: the run, its files, output limits and the refinements
    c->addArgText(cmdArgParameter, "$1", "FRAMENAME", "Name of first frame", "ylid_01_0001.qfrm",
                  mNull, true, 'I', 0, 0);
    c->addArgText(cmdArgParameter, "$2", "OUTNAME", "Output reflection file pathname", "ylid.raw",
                  mNull, true, 'R', 0, 0);
    c->addArgText(cmdArgSwitch, "/AP*PEND", "IAPPEND",
                  "Enter Y to append to list file, N to create new", "N", mSwitchSet, false, '+', 0,
                  0);
    c->addArgInt(cmdArgQualifier, "/BA*TCH", "IBATNO", "Batch number (for scaling)", 1, -999, 9999,
                 false, 'B', 0, 0);
    c->addArgText(cmdArgSwitch, "/BM*ON", "BEAM_MON",
                  "Enter Y to make direct beam monitor correction; N otherwise", "N", mSwitchSet,
                  false, 'Z', 0, 0);
    c->addArgInt(cmdArgQualifier, "/CR*YSTAL", "ICRYST", "Crystal number (for scaling)", 1, 0, 999,
                 false, 'K', 0, 0);
    c->addArgReal(cmdArgQualifier, "/EX*POSURE", "EXPOSURE", "Starting hours  of exposure", 2, 3, 0,
                  0, 1e6, false, 'E', 0, 0);
    c->addArgText(cmdArgSwitch, "/GL*OBAL", "GLOBAL_REF", "Perform global cell refinement (Y/N)",
                  "Y", mSwitchSet, false, 'G', 0, 0);
    c->addArgReal(cmdArgQualifier, "/GRL*VERR", "GRLVERR",
                  "Maximum initial RLV error in global refinement (A^-1))", 4, 4, 0.025, 0, 9999,
                  false, 'X', 0, 0);
    c->addArgReal(cmdArgQualifier, "/IO*VSIGMA", "FIOVSMIN", "Worst I/sigma to include in output",
                  3, 5, -100, -9999.9, 9999, false, '#', 0, 0);
    // Forms one group under letter G: the refinement switch at sequence 0, this constraint at 1
    // and the parameter mask at 2. Codes run from 0 to 9, as the prompt lists them.
    c->addArgTextCustom(cmdArgQualifier, "/K2", "GCRYST_SYS",
                        "Global constraint:0No 1Tcl 2MC 3MB 4MA 5Ort 6Tet 7Hex 8Rh 9Cub", "0",
                        cmdListOfIntValidator, intList(0, 9, 1), false, 'G', 1, 0);
    c->addArgTextCustom(cmdArgQualifier, "/L2", "GPAR_MASK",
                        "XYDPRW=det;L=axes;A=angs;Z=zeros;T=transl;S2-8,H2-8=twins;QZ,Q1-3=qvecs",
                        "0", pgmListOfMasksValidator, maskList(1), false, 'G', 2, 0);
    // The default is written as a letter while the limits are codes, 0 to 8. It sits behind the
    // point group under letter P.
    c->addArgTextCustom(cmdArgQualifier, "/LA*TTICE", "ILATT",
                        "Lattice(s) (0=P,1=A,2=B,3=C,4=F,5=I,6=Ro,7=Rr,8=X)", "P",
                        pgmListOfLattValidator, lattList(0, 8, 8), false, 'P', 1, 0);
    // The local counterpart of "/K2", grouped under Y behind the refinement interval, with the
    // local mask at sequence 2. The masks start differently: "0" for the global refinement, "T"
    // for the local one.
    c->addArgTextCustom(cmdArgQualifier, "/K1", "LCRYST_SYS",
                        "Local constraint(s): 0No 1Tcl 2MC 3MB 4MA 5Ort 6Tet 7Hex 8Rh 9Cub", "0",
                        cmdListOfIntValidator, intList(0, 9, 1), false, 'Y', 1, 0);
    c->addArgTextCustom(cmdArgQualifier, "/L1", "LPAR_MASK",
                        "XYDPRW=det;L=axes;A=angs;Z=zeros;T=transl;S2-8,H2-8=twins;QZ,Q1-3=qvecs",
                        "T", pgmListOfMasksValidator, maskList(1), false, 'Y', 2, 0);
    c->addArgText(cmdArgSwitch, "/LSFI*T", "PROF_LSFIT", "Use least-squares profile fitting (Y/N)",
                  "Y", mSwitchSet, false, 'L', 0, 0);
    // Zero and -1 are modes, not counts, so the lower limit must stay at -1. With the default of
    // 40 the matrix is refined every 40 frames.
    c->addArgInt(cmdArgQualifier, "/LSFR*EQ", "LSREFINE",
                 "#Frames between matrix refinements; 0=disable; -1=initial only", 40, -1, 9999,
                 false, 'Y', 0, 0);
    c->addArgText(cmdArgSwitch, "/PLO*T", "MAKE_PLOTS", "Generate plot files (Y/N)", "Y",
                  mSwitchSet, false, 'V', 1, 0);
    // Takes a list of integers as text through the validator, not one integer through addArgInt,
    // although its default is the single number 9999.
    c->addArgTextCustom(cmdArgQualifier, "/NF*RAMES", "NFRAMES", "Number of frames in series",
                        "9999", cmdListOfIntValidator, intList(0, 2147483647, 1), false, 'N', 0, 0);
    c->addArgText(cmdArgQualifier, "/ORI*ENTATION", "PARNAME",
                  "Orientation matrix (.spin, .krp, or ._pr) filename", "ylid.krp", mNull, false,
                  'M', 0, 0);
    c->addArgTextCustom(cmdArgQualifier, "/PO*INTGROUP", "POINTGP",
                        "Point group name(s) (comma-delimited if multiple samples)", "mmm",
                        pgmListOfPtGpsValidator, ptGpList(1), false, 'P', 0, 0);
    c->addArgReal(cmdArgQualifier, "/RE*SOLUTION", "RESMAX",
                  "Best resolution (A) to include in output", 3, 5, 0.77, 0.1, 9999, false, 'U', 0,
                  0);
    // Sequence 1 under letter 2, although the call comes before the one for "/TTM", which has
    // sequence 0.
    c->addArgReal(cmdArgQualifier, "/RO*LL", "MONROLL",
                  "Monochromator roll about beam, deg (0=parallel mode, 90=perp.)", 2, 3, 0, -180,
                  180, false, '2', 1, 0);
    addSmapArg(c, "/SMA*P", "SMAP");
    c->addArgInt(cmdArgQualifier, "/SN*AP", "SNAPFREQ",
                 "Number of frames between BG/spot snapshots", 0, 0, 99999, false, 'F', 0, 0);
    c->addArgText(cmdArgQualifier, "/SP*ATIAL", "SPANAME",
                  "Spatial calibration (._ix) filename; $KRP=use .krp file; $NULL=disable", "$KRP",
                  mNull, false, 'C', 0, 0);
    c->addArgReal(cmdArgQualifier, "/ST*RONG", "STRONGTHRESH",
                  "I/sigma threshold for \"strong\" spots", 1, 3, 10, -9999, 9999, false, 'H', 0,
                  0);
    c->addArgReal(cmdArgQualifier, "/TIM*EOUT", "TIMEOUT", "Timeout (s) for reading an input frame",
                  2, 3, 0, 0, 1e6, false, 'W', 0, 0);
    c->addArgText(cmdArgQualifier, "/TIT*LE", "TITLE", "Title for output", "Integration", mNull,
                  false, 'T', 0, 0);
    c->addArgReal(cmdArgQualifier, "/TT*M", "TTM", "Monochromator 2Theta (deg; 0=filter)", 2, 3, 0,
                  0, 180, false, '2', 0, 0);
    c->addArgInt(cmdArgQualifier, "/VE*RBOSITY", "IVERBOSITY",
                 "Verbosity for simulation list output", 1, 1, 120, false, 'V', 0, 0);
    c->addArgText(cmdArgSwitch, "/WIDE", "WIDE_ALGORITHM",
                  "Use wide frame (2D) integration algorithm (Y/N)", "N", mSwitchSet, false, 'O', 0,
                  0);
    c->addArgReal(cmdArgQualifier, "/X*SIZE", "SPOTSIZE", "Estimated X spot size, deg", 3, 4, 1,
                  0.01, 100, false, 'S', 0, 0);
    c->addArgReal(cmdArgQualifier, "/Y*SIZE", "YSPOTSIZE", "Estimated Y spot size, deg", 3, 4, 1,
                  0.01, 100, false, 'S', 1, 0);
    // Third of the spot sizes under letter S, after X and Y. The shortest form needs two letters,
    // where "/X" and "/Y" need one, because "/ZW" in menu 2 also begins with Z.
    c->addArgReal(cmdArgQualifier, "/ZS*IZE", "SPREAD", "Spot rocking curve width, deg", 3, 4, 0.5,
                  0.01, 10, false, 'S', 2, 0);
    // menu 1: advanced options; spot shape, profiles, twin overlaps and profile fitting
    c->addArgText(cmdArgSwitch, "/AL*PHA12", "ALPHA12",
                  "Increase profile box sizes by the alpha1,2 splitting (Y/N)", "Y", mSwitchSet,
                  false, ' ', 0, 1);
    c->addArgText(cmdArgSwitch, "/BL*END", "BLEND", "Increase blending of model profile regions",
                  "N", mSwitchSet, false, 'P', 1, 1);
    c->addArgText(cmdArgSwitch, "/DE*CONVOLVEA12", "DECONVOLVEA12",
                  "Y to deconvolve alpha1,2 doublet in profiles; N otherwise", "N", mSwitchSet,
                  false, '*', 0, 1);
    c->addArgReal(cmdArgQualifier, "/ES*DSCALE", "ESD_SCALE",
                  "Scale factor to apply to intensity ESDs", 3, 5, 1, 0.01, 100, false, 'E', 1, 1);
    c->addArgReal(cmdArgQualifier, "/LORE*NTZ", "LORENTZ",
                  "Lorentz cutoff for exclusion from output", 4, 5, 0.02, 0, 1, false, 'Z', 0, 1);
    c->addArgReal(cmdArgQualifier, "/LORM*ODEL", "LORMODEL",
                  "Lorentz cutoff for exclusion from model profiles", 4, 5, 0.075, 0, 1, false, 'Z',
                  1, 1);
    // One of three settings for profile fitting under letter L: this cut-off, the weighting at
    // sequence 1 and the resolution cut-off at 2. By the prompts, a spot with I/sigma 12 is above
    // the default of 9 and is simply summed, whatever the fitting switch in menu 0 says.
    c->addArgReal(cmdArgQualifier, "/LT*HR", "LS_IOVS_MAX",
                  "Max I/sigma above which simple summation is always used", 2, 3, 9, -9999, 9999,
                  false, 'L', 0, 1);
    c->addArgReal(cmdArgQualifier, "/LR*ES", "LS_WORST_RES",
                  "Resolution worse than which simple summation is always used", 3, 5, 99, 0.1,
                  9999, false, 'L', 2, 1);
    c->addArgReal(cmdArgQualifier, "/LW*T", "LS_WT",
                  "LS weighting, 0.0 (unweighted) to 1.0 (fully weighted)", 2, 3, 0, 0, 1, false,
                  'L', 1, 1);
    c->addArgReal(cmdArgQualifier, "/MAC*HINE_ERROR", "MACHINE_ERROR",
                  "Machine error factor (fraction of intensity)", 3, 4, 0, 0, 100, false, 'E', 0,
                  1);
    c->addArgInt(cmdArgQualifier, "/MAXS*ATIND", "MAXSATIND",
                 "Maximum satellite index for modulated structure", 1, 0, 99, false, 'I', 0, 1);
    c->addArgReal(cmdArgQualifier, "/MI*SSING", "MISSING",
                  "Maximum allowed fractional missing profile intensity", 3, 4, 0.25, 0, 0.95,
                  false, 'A', 0, 1);
    c->addArgText(cmdArgSwitch, "/NORES*IZE", "IFIXSPOTSIZE",
                  "Suppress refinement of spot size (Y/N)", "N", mSwitchSet, false, 'S', 0, 1);
    // The half-width N gives a full width of 2*N+1: the default of 4 means 9 steps, and the limits
    // 2 and 15 mean 5 and 31. The Y and Z widths use the same numbers.
    c->addArgInt(cmdArgQualifier, "/PROFX*HALF", "PROFXHALF",
                 "Profile X half-width, N (full width is 2*N+1)", 4, 2, 15, false, 'W', 0, 1);
    c->addArgInt(cmdArgQualifier, "/PROFY*HALF", "PROFYHALF",
                 "Profile Y half-width, N (full width is 2*N+1)", 4, 2, 15, false, 'W', 1, 1);
    c->addArgInt(cmdArgQualifier, "/PROFZ*HALF", "PROFZHALF",
                 "Profile Z half-width, N (full width is 2*N+1)", 4, 2, 15, false, 'W', 2, 1);
    // Counted the same way in frames: the default of 7 makes a queue of 15, zero a queue of one
    // frame, and the limit of 512 a queue of 1025.
    c->addArgInt(cmdArgQualifier, "/Q*UEUEHALF", "QUEUEHALF",
                 "Frame queue half-width, N (full width is 2*N+1)", 7, 0, 512, false, 'U', 0, 1);
    c->addArgReal(cmdArgQualifier, "/SS*BIAS", "SSBIAS",
                  "Spot-size refinement bias (< 1 makes smaller; > 1, larger", 3, 4, 1, 0.25, 4,
                  false, 'G', 0, 1);
    c->addArgReal(cmdArgQualifier, "/TP*ROF", "PMASK_THRESH",
                  "Profile summation mask: nonzero for fraction-of-max; zero for seed skewness", 3,
                  4, 0, -1, 1, false, 'P', 0, 1);
    c->addArgReal(cmdArgQualifier, "/TWINB*OXRATIO", "TWINBOXRATIO",
                  "Twin-overlap range relative to integration box size", 3, 5, 1.8, -5, 5, false,
                  '/', 0, 1);
    c->addArgReal(cmdArgQualifier, "/TWINM*INCOMVOL", "TWINMINCOMVOL",
                  "Minimum relative common profile volume for twin overlaps", 4, 5, 0.04, 0, 1,
                  false, '2', 1, 1);
    c->addArgReal(cmdArgQualifier, "/TWINS*EPARATION", "TWINSEPARATION",
                  "Separation factor (higher values increase overlap)", 3, 5, 1.8, 0.1, 10, false,
                  '2', 0, 1);
    // Belongs with the next argument, under letter V: this is the scale and that the resolution
    // where it applies. The two defaults together ask for a scale of 1 at 1 A.
    c->addArgReal(cmdArgQualifier, "/VOLT*ARGET", "VOLTARGET",
                  "Target scale factor for box volume (at the target resolution)", 3, 5, 1, 0.001,
                  10, false, 'V', 0, 1);
    c->addArgReal(cmdArgQualifier, "/VOLA*NGSTROMS", "VOLANGSTROMS",
                  "Resolution (A) at which volume target is achieved", 3, 5, 1, 0.001, 100, false,
                  'V', 1, 1);
    // menu 1: background, active mask, passes after the run, diamond-anvil cell and
    // frame-header overrides
    c->addArgReal(cmdArgQualifier, "/2T*HETA", "STARTANG1",
                  "Swing angle (deg, -9999 to use frame header)", 3, 4, -9999, -9999, 360, false,
                  'H', 0, 1);
    c->addArgReal(cmdArgQualifier, "/AC*TTHRESH", "ACTTHRESH",
                  "Fraction of mean I to qualify as active pixel", 2, 4, 0.25, 0, 1, false, 'M', 0,
                  1);
    c->addArgText(cmdArgQualifier, "/AM*NAME", "AMNAME",
                  "Active mask name($NEW=make new; $OLD=read old; $DYN=dynamic; $STRICT_NEW=no LE)",
                  "$NEW", mNull, false, 'X', 0, 1);
    // An exponent of two: the range -4 to 4 stands for scales from 1/16 to 16, and the default of
    // 0 for a scale of 1.
    c->addArgInt(cmdArgQualifier, "/BGC*SCALE", "BGCORSCALE",
                 "Base 2 log of scale for BG correlation length (normally 0)", 0, -4, 4, false, 'C',
                 0, 1);
    // Letter H gathers the values that replace those of the frame header: the four angles at
    // sequences 0 to 3 in the order of their serials (swing, omega, phi, chi), then exposures,
    // scan axis, frame width and time at 4 to 7. In each, -9999 is both the default and the lower
    // limit, so the header counts until a value is given.
    c->addArgReal(cmdArgQualifier, "/CH*I", "STARTANG4", "Chi (deg, -9999 to use frame header", 3,
                  4, -9999, -9999, 360, false, 'H', 3, 1);
    c->addArgReal(cmdArgQualifier, "/DAP*HI", "DAPHI",
                  "Phi at which normal to diamond windows lies along beam", 4, 5, 0, -359.999,
                  359.999, false, '=', 0, 1);
    // Zero, the default, means there is no cell. The window angle at sequence 0 of the same letter
    // has 0 as an ordinary value.
    c->addArgReal(cmdArgQualifier, "/DAA*P", "DAAP",
                  "Half-angle of diamond-anvil cell aperture (0 = no DA cell)", 3, 4, 0, 0, 90,
                  false, '=', 1, 1);
    c->addArgText(cmdArgSwitch, "/DF*RAME", "DFRAME",
                  "N gets detector distance from .krp; Y from frame headers", "N", mSwitchSet,
                  false, '-', 0, 1);
    c->addArgInt(cmdArgQualifier, "/GRE*FLIM", "GREFLIM",
                 "Maximum reflections in global unit cell refinement", 8192, 0, 100000, false, 'N',
                 0, 1);
    c->addArgInt(cmdArgQualifier, "/IA*XIS", "IAXIS_OVR", "Scan axis (2=omega,3=phi,-9999=header)",
                 -9999, -9999, 3, false, 'H', 5, 1);
    c->addArgText(cmdArgSwitch, "/IN*DIVBG", "INDIVBG",
                  "Y to force use of individual BG offsets; N otherwise", "N", mSwitchSet, false,
                  'J', 0, 1);
    c->addArgText(cmdArgSwitch, "/KE*EP", "KEEP_TEMP", "Keep temporary files (Y/N)", "N",
                  mSwitchSet, false, 'K', 0, 1);
    c->addArgText(cmdArgSwitch, "/MAR*KUPS", "MARKUPS", "Write output mark-up frames (Y/N)", "N",
                  mSwitchSet, false, 'R', 0, 1);
    // Here -1 asks for the internal default, which leaves 0 free as a genuine half-width. The mask
    // shrinkage behind it under letter Y follows the same rule.
    c->addArgInt(cmdArgQualifier, "/ME*DMSK", "MEDMSK",
                 "Active mask median filter halfwidth (-1 for internal default)", -1, -1, 5, false,
                 'Y', 0, 1);
    c->addArgInt(cmdArgQualifier, "/NE*XP", "NEXP_OVR",
                 "Number of exposures summed (-9999 to use header)", -9999, -9999, 256, false, 'H',
                 4, 1);
    c->addArgText(cmdArgSwitch, "/NOC*ORFILT", "NOCORFILT",
                  "Suppress elimination of spots because of bad spot shape (Y/N)", "N", mSwitchSet,
                  false, 'T', 0, 1);
    // The sense is inverted: Y turns the correction off. Since Y is the default, time decay is not
    // corrected for until the user gives N.
    c->addArgText(cmdArgSwitch, "/NOD*ECAY", "NO_DECAY", "Suppress time decay correction (Y/N)",
                  "Y", mSwitchSet, false, 'D', 0, 1);
    c->addArgText(cmdArgSwitch, "/NOF*ULL", "NO_FULL",
                  "Write fully overlapping spots as singlets (Y/N)", "N", mSwitchSet, false, 'F', 0,
                  1);
    c->addArgReal(cmdArgQualifier, "/OM*EGA", "STARTANG2",
                  "Starting omega (deg, -9999 to use frame header", 3, 4, -9999, -9999, 360, false,
                  'H', 1, 1);
    c->addArgReal(cmdArgQualifier, "/ORT*UPDSCALE", "ORTUPDSCALE",
                  "Scale for correlation length in per-frame orientation update", 2, 3, 1, 0, 9999,
                  false, 'O', 0, 1);
    c->addArgReal(cmdArgQualifier, "/OV*RTIME", "TIME_OVR",
                  "Time per frame (sec, -9999 to use header)", 4, 5, -9999, -9999, 1e6, false, 'H',
                  7, 1);
    c->addArgReal(cmdArgQualifier, "/PH*I", "STARTANG3",
                  "Starting phi (deg, -9999 to use frame header", 3, 4, -9999, -9999, 360, false,
                  'H', 2, 1);
    c->addArgText(cmdArgSwitch, "/PLA*NEBG", "PLANEBG",
                  "Y to use best-fit LS plane BG; N for normal recurrence BG", "N", mSwitchSet,
                  false, '#', 0, 1);
    c->addArgText(cmdArgSwitch, "/SEP*BMON", "MON_SEPARATE",
                  "Beam monitor: normalize each run separately (Y/N)", "N", mSwitchSet, false, 'B',
                  0, 1);
    c->addArgInt(cmdArgQualifier, "/SH*RMSK", "SHRMSK",
                 "Active mask shrinkage (pixels, -1 for internal default)", -1, -1, 12, false, 'Y',
                 1, 1);
    c->addArgText(cmdArgSwitch, "/TO*PFILT", "TOPFILT",
                  "For shutterless data: Y to perform topped-peak filtering, N otherwise", "Y",
                  mSwitchSet, false, '%', 0, 1);
    c->addArgReal(cmdArgQualifier, "/WIDT*H", "ANGRANGE_OVR",
                  "Signed frame width (deg, -9999 to use header)", 3, 4, -9999, -9999, 360, false,
                  'H', 6, 1);
    // menu 2: least-squares options
    c->addArgInt(cmdArgQualifier, "/CY*CLIM", "CYCLIM", "Upper limit on number of LS cycles", 25, 1,
                 100, false, 'C', 0, 2);
    // Negative precisions appear in this table with quantities spread over many powers of ten:
    // these expansion terms, the SVD thresholds down to 1e-6, and the filter cut-offs up to 1e30.
    c->addArgReal(cmdArgQualifier, "/GMA*RQ", "GMARQ",
                  "Starting Marquardt-Levenberg expansion term for global LS", -5, -6, 0.002, 0, 1,
                  false, 'Y', 0, 2);
    c->addArgInt(cmdArgQualifier, "/GMI*N", "GMIN",
                 "Minimum linear combinations to SVD-filter for global LS", 0, 0, 10, false, 'N', 0,
                 2);
    c->addArgReal(cmdArgQualifier, "/GS*VD", "GSVD", "Relative SVD filter threshold for global LS",
                  -5, -6, 1e-6, 0, 0.5, false, 'G', 0, 2);
    // The expansion term, minimum filter count and SVD threshold each exist twice, with G names
    // for the global and L names for the local refinement. The first two pairs start alike; the
    // thresholds do not, at 1e-6 global and 5e-5 local.
    c->addArgReal(cmdArgQualifier, "/LMA*RQ", "LMARQ",
                  "Starting Marquardt-Levenberg expansion term for local LS", -5, -6, 0.002, 0, 1,
                  false, 'X', 0, 2);
    c->addArgInt(cmdArgQualifier, "/LMI*N", "LMIN",
                 "Minimum linear combinations to SVD-filter for local LS", 0, 0, 10, false, 'M', 0,
                 2);
    c->addArgReal(cmdArgQualifier, "/LSV*D", "LSVD",
                  "Relative SVD filter threshold for during-integration LS", -5, -6, 5e-5, 0, 0.5,
                  false, 'F', 0, 2);
    c->addArgText(
        cmdArgSwitch, "/MCE*SDS", "MCESDS",
        "Enter Y to write Monte-Carlo ESDs to output .krp files; N for ESDs from global LS", "N",
        mSwitchSet, false, '>', 0, 2);
    c->addArgInt(cmdArgQualifier, "/MCR*EFLIM", "MCREFLIM",
                 "Maximum reflections per component in simulation LS refinements", 4096, 0,
                 2147483647, false, '#', 0, 2);
    c->addArgInt(cmdArgQualifier, "/MCV*ERB", "MCVERB", "Verbosity for simulation list output", 1,
                 0, 10, false, 'V', 0, 2);
    c->addArgReal(cmdArgQualifier, "/MM*IC", "MMIC",
                  "Est. positional error due to model incompleteness (microns)", 3, 5, 20, 0, 10000,
                  false, 'U', 0, 2);
    // Zero switches the simulations off, so it has to stay within the range.
    c->addArgInt(cmdArgQualifier, "/NS*IM", "NSIM",
                 "Number of systematic-error simulations for cell ESDs (0=none)", 32, 0, 9999,
                 false, 'I', 0, 2);
    // Zero and -1 are special, so specific seeds begin at 1; the lower limit of -1 lets the
    // time-of-day choice through.
    c->addArgInt(cmdArgQualifier, "/SEE*D", "SEED",
                 "0=default seed; -1=use time of day; other=specific seed value", 0, -1, 2147483647,
                 false, 'E', 0, 2);
    c->addArgReal(cmdArgQualifier, "/SMI*C", "SMIC",
                  "Estimated residual spatial distortion (microns)", 3, 5, 20, 0, 10000, false, 'R',
                  0, 2);
    c->addArgInt(cmdArgQualifier, "/WT*METH", "WTMETH",
                 "Weighting method (1=equal, 2=individual refl weights)", 2, 1, 2, false, 'W', 0,
                 2);
    c->addArgReal(cmdArgQualifier, "/ZW", "ZW",
                  "Multiplier for weighting of Z terms in unit-cell LS", 4, 3, 1, 0.1, 10, false,
                  'Z', 0, 2);
    // older command lines may still give these; never saved
    c->addArgInt(cmdArgQualifier, "/BGQ*SCALE", "", "", 1, -9999, 9999, false, ' ', 0, 0)
        ->setLegacy();
    // A legacy name still takes part in the lookup and must stay distinct: "/BGC", "/BGQ" and
    // "/BGS" part at their third letter.
    c->addArgReal(cmdArgQualifier, "/BGS*IG", "", "", 4, 3, 1, -9999, 9999, false, ' ', 0, 0)
        ->setLegacy();
    c->addArgText(cmdArgSwitch, "/NOREF*COR", "", "", "N", mSwitchSet, false, ' ', 0, 0)
        ->setLegacy();
}

void zentPoolInitGLOBAL() {
    // Repeats many of the INTEGRATE refinement settings as values of its own; setting one command
    // leaves the other as it was. Several serials, such as CYCLIM, SEED and NSIM, occur in both,
    // so a serial names an argument only together with its command. Shortest forms are also per
    // command: "/C" is enough for the cycle limit here, while INTEGRATE needs "/CY".
    CmdCommand* c = add("G*LOBAL", "GLOBAL", false);
    c->addArgText(cmdArgParameter, "$1", "GLOBINNAME", "Input strong reflection (._MA) filename",
                  "ylid._ma", mNull, true, 'I', 0, 0);
    c->addArgText(cmdArgParameter, "$2", "GLOBINKRP",
                  "Input orientation parameter (.krp/.spin) filename", "ylid0.krp", mNull, true,
                  'P', 0, 0);
    c->addArgText(cmdArgParameter, "$3", "GLOBOUTKRP",
                  "Output orientation parameter (.krp/.spin) filename", "global.krp", mNull, true,
                  'O', 0, 0);
    c->addArgInt(cmdArgQualifier, "/C*YCLIM", "CYCLIM", "Upper limit on number of LS cycles", 25, 1,
                 100, false, 'Y', 0, 0);
    // Same default and range as the rows and columns of the "~" entry, but separate values that
    // nothing here keeps in step.
    c->addArgInt(cmdArgQualifier, "/FRAMER*OWS", "FRAMEROWS", "Number of frame rows", 512, 512,
                 8192, false, 'S', 0, 0);
    c->addArgInt(cmdArgQualifier, "/FRAMEC*OLS", "FRAMECOLS", "Number of frame columns", 512, 512,
                 8192, false, 'S', 1, 0);
    // The "*" before the digit lets a bare "/K" do, since there is no local constraint in this
    // command. The mask "/L2" must be typed in full, because the listing file also begins with L.
    c->addArgTextCustom(cmdArgQualifier, "/K*2", "CRYST_SYS",
                        "Global constraint:0No 1Tcl 2MC 3MB 4MA 5Ort 6Tet 7Hex 8Rh 9Cub", "0",
                        cmdListOfIntValidator, intList(0, 9, 1), false, 'C', 0, 0);
    addListFileArg(c, "/LI*STFILE", "GLOBLISTNAME", true);
    c->addArgTextCustom(cmdArgQualifier, "/L2", "PAR_MASK",
                        "XYDPRW=det;L=axes;A=angs;Z=zeros;T=transl;S2-8,H2-8=twins;QZ,Q1-3=qvecs",
                        "0", pgmListOfMasksValidator, maskList(1), false, 'M', 0, 0);
    c->addArgReal(cmdArgQualifier, "/MA*RQ", "MARQ",
                  "Starting Marquardt-Levenberg gradient-expansion term", -6, -6, 0.002, 0, 1,
                  false, 'X', 0, 0);
    c->addArgText(
        cmdArgSwitch, "/MCE*SDS", "MCESDS",
        "Enter Y to write Monte-Carlo ESDs to output .krp files; N for ESDs from global LS", "N",
        mSwitchSet, false, '>', 0, 0);
    c->addArgInt(cmdArgQualifier, "/MCR*EFLIM", "MCREFLIM",
                 "Maximum reflections per component in simulation LS refinements", 4096, 0,
                 2147483647, false, 'Z', 0, 0);
    // Starts at 0 here, against 1 for the same setting of INTEGRATE.
    c->addArgInt(cmdArgQualifier, "/MCV*ERB", "MCVERB", "Verbosity for simulation list output", 0,
                 0, 10, false, 'V', 0, 0);
    c->addArgInt(cmdArgQualifier, "/MI*N", "MIN", "Minimum linear combinations to SVD-filter", 0, 0,
                 10, false, 'N', 0, 0);
    c->addArgReal(cmdArgQualifier, "/MM*IC", "MMIC",
                  "Est. positional error due to model incompleteness (microns)", 3, 5, 20, 0, 10000,
                  false, 'U', 0, 0);
    c->addArgInt(cmdArgQualifier, "/N*SIM", "NSIM",
                 "Number of systematic-error simulations for cell ESDs (0=none)", 32, 0, 9999,
                 false, 'J', 0, 0);
    // The default of 0 is below 20, so by the prompt a run that leaves it alone gets a limit of
    // 8192 reflections.
    c->addArgInt(cmdArgQualifier, "/RE*FLIMIT", "REFL_LIMIT",
                 "Max allowed reflections (< 20 defaults to 8192)", 0, 0, 100000, false, '#', 0, 0);
    c->addArgReal(cmdArgQualifier, "/RL*VERR", "RLVERR",
                  "Maximum allowed initial RLV error (reciprocal angstroms)", 4, 4, 0.025, 0.0001,
                  1, false, 'E', 0, 0);
    c->addArgInt(cmdArgQualifier, "/SE*ED", "SEED",
                 "0=default seed; -1=use time of day; other=specific seed value", 0, -1, 2147483647,
                 false, 'D', 0, 0);
    c->addArgReal(cmdArgQualifier, "/SM*IC", "SMIC",
                  "Estimated residual spatial distortion (microns)", 3, 5, 20, 0, 10000, false, 'R',
                  0, 0);
    c->addArgReal(cmdArgQualifier, "/SV*D", "SVD", "Relative SVD filter threshold", -6, -6, 1e-6, 0,
                  0.5, false, 'F', 0, 0);
    c->addArgText(cmdArgQualifier, "/T*ITLE", "GLOBTITLE", "Title for output",
                  "Global Cell Refinement", mNull, false, 'T', 0, 0);
    c->addArgReal(cmdArgQualifier, "/W*IDTH", "WIDTH",
                  "Frame width (for rotation vs. X,Y weighting)", 4, 4, 0.3, 0.0005, 360, false,
                  'W', 0, 0);
}

void zentPoolInitFILTER() {
    CmdCommand* c = add("F*ILTER", "FILTER", false);
    c->addArgText(cmdArgParameter, "$1", "FILTINNAME", "Input reflection filename", "filtered.raw",
                  mNull, true, 'I', 0, 0);
    // the index transformation, $2..$A row by row, starting as the identity
    for (int i = 1; i <= 3; ++i) {
        for (int j = 1; j <= 3; ++j) {
            // n numbers the matrix elements from 1 to 9 row by row. "$1" is the input file, so
            // names start one higher, while menu sequences start at 0. For i=2, j=3, n is 6: the
            // argument is "$7", serial HKLXFORM6, sequence 5, default 0. For i=j=3, n is 9, which
            // gives "$A" with default 1.
            const int n = 3 * (i - 1) + j;
            c->addArgReal(
                cmdArgParameter, positional(n + 1), "HKLXFORM" + std::to_string(n),
                "HKL transformation matrix (" + std::to_string(i) + "," + std::to_string(j) + ")",
                3, 4, i == j ? 1.0 : 0.0, -9999, 9999, false, 'M', n - 1, 0);
        }
    }
    addListFileArg(c, "/L*ISTFILE", "FILTLISTNAME", false);
    c->addArgText(cmdArgQualifier, "/O*UTPUT", "FILTOUTNAME", "Output reflection filename",
                  "filtered.raw", mNull, true, 'O', 0, 0);
    addPointGroupArg(c, "/P*OINTGROUP", "FILTPOINTGP");
    addSmapArg(c, "/S*MAP", "FILTSMAP");
    c->addArgText(cmdArgQualifier, "/TI*TLE", "FILTTITLE", "Title for output", "Reflection Filter",
                  mNull, false, 'T', 0, 0);
    // The matrix and this switch are separate: filling in the matrix changes nothing about the
    // switch, which starts as N. Telling it from the component number behind it takes six letters,
    // "/TRANSF" against "/TRANSC".
    c->addArgText(cmdArgSwitch, "/TRANSF*ORM", "USEXFORM",
                  "Enter Y to apply HKL transformation, otherwise N", "N", mSwitchSet, false, 'H',
                  0, 0);
    c->addArgInt(cmdArgQualifier, "/TRANSC*OMP", "XFORM_COMPONENT", "Component number to transform",
                 1, 1, 8, false, 'H', 1, 0);
    std::vector<std::string> ops;
    std::vector<std::string> items;
    // The operations and items a user may name come from the filter library, so a code added there
    // is offered here without a change to this table.
    filtValidOpCodes(&ops);
    filtValidItemCodes(&items);
    // Each of the eight operations gets four arguments under its own digit as menu letter, at
    // sequences 0 to 3. For k=3 these are "/OP3", "/ITEM3", "/MIN3" and "/MAX3", and the serials
    // of the cut-offs are FILTVAL13 and FILTVAL23: the first digit tells minimum from maximum, the
    // second is the operation. More than nine operations would outgrow digit.
    for (int k = 1; k <= 8; ++k) {
        const std::string ks = std::to_string(k);
        // Only the first operation starts filled in: EXCLUDE on BAD from 15 to 99. The others
        // start as $NULL on X with both cut-offs 0.
        const bool first = k == 1;
        c->addArgText(cmdArgQualifier, "/OP" + ks, "FILTOP" + ks,
                      "Operation #" + ks + " (e.g, SET,INCLUDE,EXCLUDE)",
                      first ? "EXCLUDE" : "$NULL", ops, false, digit(k), 0, 0);
        c->addArgText(cmdArgQualifier, "/ITEM" + ks, "FILTITEM" + ks,
                      "Enter item name for filtering operation #" + ks, first ? "BAD" : "X", items,
                      false, digit(k), 1, 0);
        c->addArgReal(cmdArgQualifier, "/MIN" + ks, "FILTVAL1" + ks,
                      "Minimum cutoff for filtering operation #" + ks, -5, -7, first ? 15.0 : 0.0,
                      -1e30, 1e30, false, digit(k), 2, 0);
        c->addArgReal(cmdArgQualifier, "/MAX" + ks, "FILTVAL2" + ks,
                      "Maximum cutoff for filtering operation #" + ks, -5, -7, first ? 99.0 : 0.0,
                      -1e30, 1e30, false, digit(k), 3, 0);
    }
}

void zentPoolInitSORT() {
    CmdCommand* c = add("SO*RT", "SORT", false);
    c->addArgText(cmdArgSwitch, "/M*ERGEONLY", "MERGEONLY",
                  "Enter Y if input files are already sorted, otherwise N", "N", mSwitchSet, false,
                  'M', 0, 0);
    for (int k = 1; k <= 10; ++k) {
        const std::string ks = std::to_string(k);
        // The number in the serial is padded to two digits: k=1 gives "$1", SORTIN01 and letter 1,
        // and k=10 gives "$A", SORTIN10 and letter A. Only the first file has a default name.
        c->addArgText(cmdArgParameter, positional(k), (k < 10 ? "SORTIN0" : "SORTIN") + ks,
                      "Input reflection filename #" + ks, k == 1 ? "unsorted.raw" : "", mNull, true,
                      k < 10 ? digit(k) : 'A', 0, 0);
    }
    addListFileArg(c, "/L*ISTFILE", "SORTLISTNAME", false);
    c->addArgText(cmdArgQualifier, "/O*UTPUT", "SORTOUTNAME", "Output reflection filename",
                  "sorted.raw", mNull, false, 'O', 0, 0);
    addPointGroupArg(c, "/P*OINTGROUP", "SORTPOINTGP");
    addSmapArg(c, "/S*MAP", "SORTSMAP");
    c->addArgText(cmdArgQualifier, "/T*ITLE", "SORTTITLE", "Title for output", "Reflection Sort",
                  mNull, false, 'T', 0, 0);
}

void zentPoolInitSTATISTICS() {
    // The serial is STAT, not the full command name, and most of the argument serials begin with
    // it too.
    CmdCommand* c = add("ST*ATISTICS", "STAT", false);
    c->addArgText(cmdArgParameter, "$1", "STATINNAME", "Input reflection filename", "lys.raw",
                  mNull, true, 'I', 0, 0);
    // The upper limit of 7 is one less than in INTEGRATE, and the letter is C because the point
    // group takes P here.
    c->addArgTextCustom(cmdArgQualifier, "/LA*TTICE", "STATLATT", "Lattice type(s)", "P",
                        pgmListOfLattValidator, lattList(0, 7, 8), false, 'C', 0, 0);
    addListFileArg(c, "/LI*STFILE", "STATOUTNAME", false);
    c->addArgText(cmdArgQualifier, "/O*RIENTATION", "STATPRNAME",
                  "Orientation (.krp/.spin) filename", "$NULL", mNull, true, 'M', 0, 0);
    c->addArgText(cmdArgSwitch, "/PL*OTS", "IPLOTS", "Make plotfiles", "Y", mSwitchSet, false, 'F',
                  0, 0);
    addPointGroupArg(c, "/PO*INTGROUP", "STATPOINTGP");
    addSmapArg(c, "/S*MAP", "STATSMAP");
    c->addArgText(cmdArgQualifier, "/T*ITLE", "STATTITLE", "Title for output",
                  "Integration Statistics", mNull, false, 'T', 0, 0);
}

// The typed text is matched against names with a "*" in them, so "SO" finds "SO*RT". Abbreviation
// is accepted for commands in every lookup; the bAbbr flag of the functions below concerns the
// argument name alone. Returns null when nothing matches.
CmdCommand* zentPoolFindCmd(const std::string& cmd) {
    for (const auto& c : s_pool.commands)
        if (c && xrayc::strCompAbr(cmd, c->m_name, true) == 0) return c.get();
    return nullptr;
}

// Null means either an unknown command or an unknown argument, with no way to tell which. The
// pointer leads into the pool itself, so writing through it changes the stored value.
CmdArgument* zentPoolFindArg(const std::string& cmd, const std::string& argname, bool bAbbr) {
    const CmdCommand* c = zentPoolFindCmd(cmd);
    return c ? c->findArg(argname, bAbbr) : nullptr;
}

// With an unknown command this returns null and leaves *nItems as it was, so a caller that reads
// the count must set it beforehand.
CmdArgument* zentPoolFindMenuLetter(const std::string& cmd, char cLetter, int iMenu, int iItem,
                                    int* nItems) {
    const CmdCommand* c = zentPoolFindCmd(cmd);
    return c ? c->findMenuLetter(cLetter, iMenu, iItem, nItems) : nullptr;
}

// Stores an integer as it is in an integer item and as Y or N in a switch, where any nonzero
// number counts as yes: -1 for "/APPEND" stores "Y". Other kinds raise an error and stay
// unchanged. Failure is reported by exception, so the result is true whenever the call returns.
bool zentPoolSetInt(const std::string& cmd, const std::string& argname, int iVal, bool bAbbr) {
    CmdArgument* a = zentPoolFindArg(cmd, argname, bAbbr);
    // Has to come before isIntValue, which reads the item without testing it.
    if (!a || !a->m_item) throw PoolErrBadName(__LINE__, cmd, argname);
    if (isIntValue(a))
        a->m_item->setValueFromInt(iVal);
    else if (a->m_argtype == cmdArgSwitch)
        a->m_item->setValueFromString(iVal != 0 ? "Y" : "N");
    else
        throw PoolErrBadType(__LINE__, "int", cmd, argname);
    return true;
}

bool zentPoolSetReal(const std::string& cmd, const std::string& argname, double dVal, bool bAbbr) {
    CmdArgument* a = zentPoolFindArg(cmd, argname, bAbbr);
    if (!a || !a->m_item) throw PoolErrBadName(__LINE__, cmd, argname);
    // Integer items are refused too: a real is not rounded to fit, so those must go through
    // zentPoolSetInt.
    if (a->m_item->getType() != cmdReal) throw PoolErrBadType(__LINE__, "double", cmd, argname);
    a->m_item->setValueFromReal(dVal);
    return true;
}

// Has no type test: text is handed to whatever item the argument has, which is how values of any
// kind can be set from what was typed. What happens to text that does not suit the item is decided
// there.
bool zentPoolSetString(const std::string& cmd, const std::string& argname, const std::string& sVal,
                       bool bAbbr) {
    CmdArgument* a = zentPoolFindArg(cmd, argname, bAbbr);
    if (!a || !a->m_item) throw PoolErrBadName(__LINE__, cmd, argname);
    a->m_item->setValueFromString(sVal);
    return true;
}

// The two failures leave the output differently: an unknown name sets *iVal to 0 before raising, a
// wrong type raises with *iVal as the caller had it.
bool zentPoolGetInt(const std::string& cmd, const std::string& argname, int* iVal, bool bAbbr) {
    const CmdArgument* a = zentPoolFindArg(cmd, argname, bAbbr);
    if (!a || !a->m_item) {
        *iVal = 0;
        throw PoolErrBadName(__LINE__, cmd, argname);
    }
    if (isIntValue(a)) {
        *iVal = a->m_item->valueAsInt();
    } else if (a->m_argtype == cmdArgSwitch) {
        // The reverse of what zentPoolSetInt stores. Either case of Y gives 1, and all other text,
        // empty included, gives 0.
        std::string s;
        a->m_item->valueAsString(&s, false);
        *iVal = (s == "Y" || s == "y") ? 1 : 0;
    } else {
        throw PoolErrBadType(__LINE__, "int", cmd, argname);
    }
    return true;
}

// Unlike the integer getter, sets the output to 0 on both failures. An integer argument counts as
// the wrong type and is not widened.
bool zentPoolGetReal(const std::string& cmd, const std::string& argname, double* dVal, bool bAbbr) {
    const CmdArgument* a = zentPoolFindArg(cmd, argname, bAbbr);
    if (!a || !a->m_item || a->m_item->getType() != cmdReal) {
        *dVal = 0.0;
        // Repeats the null test to choose the error: the shared branch above is entered for either
        // reason, and the name error takes precedence.
        if (!a || !a->m_item) throw PoolErrBadName(__LINE__, cmd, argname);
        throw PoolErrBadType(__LINE__, "real", cmd, argname);
    }
    *dVal = a->m_item->valueAsReal();
    return true;
}

// Works for every kind of argument, numbers coming back as text, so the only failure raised here
// is an unknown name.
bool zentPoolGetString(const std::string& cmd, const std::string& argname, std::string* sVal,
                       bool bAbbr) {
    const CmdArgument* a = zentPoolFindArg(cmd, argname, bAbbr);
    if (!a || !a->m_item) {
        // Empties the caller's string before raising, so a caller that catches the error does not
        // go on with an earlier value.
        sVal->clear();
        throw PoolErrBadName(__LINE__, cmd, argname);
    }
    a->m_item->valueAsString(sVal, false);
    return true;
}
