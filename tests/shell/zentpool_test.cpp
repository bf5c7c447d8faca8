/*
 * Compares the process-wide pool of commands and arguments with definition tables written out
 * here, then exercises lookup, typed reads and writes, validation and a second initialisation.
 * kRows and loopRows give the expected arguments, kCommands the expected commands, and
 * expectMatches checks one argument against its row. Every test calls initOnce first, so each can
 * run alone. They all share one pool, and the table check reads current values as well as
 * defaults, so a test that writes a value has to put it back.
 */
#include "shell/zentpool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "crystal/symm_lib.h"
#include "reflections/filtlib.h"
#include "shell/pgm_list.h"
#include "xrayc/err_lib.h"

namespace {

// The pool is process-wide and built once, as at start-up.
void initOnce() {
    // The initialiser of a local static runs on the first call only; later calls change nothing
    // and keep the values the pool then holds. It would not refill a pool emptied by zentPoolTerm,
    // so a test that empties the pool must also build it again.
    static const bool done = [] {
        symmInit();
        zentPoolInit();
        return true;
    }();
    (void)done;
}

// One argument as the definition tables give it, cell by cell.
struct Row {
    // The full command name, matched against CmdRow::noabr: "INTEGRATE", not "I*NTEGRATE".
    const char* cmd;
    // Compared with m_menuid. INTEGRATE spreads its arguments over 0, 1 and 2; the other commands
    // use 0 alone. The same letter may serve again under another menu number.
    int menu;
    // The part before the star must be typed and the rest may be left off, so "/READN*OISE" is
    // found by "/READN". A name without a star has to be given whole. Positional arguments are a
    // dollar sign and one character.
    const char* name;
    const char* kind;
    // One of "integer", "real", "text" and "validated text"; it picks the branch of expectMatches
    // and so how dflt, range and prec are read.
    const char* type;
    // "none (legacy)" stands for an argument with an empty serial name and m_legacy set.
    const char* serial;
    // The word "none" stands for a blank; otherwise only the first character counts.
    const char* letter;
    // The place among the arguments that share a letter within one menu, counted from 0. Under
    // CONFIGURE the letter D runs from 0 for /D*ETECTOR to 10 for /Y*MOSAIC.
    int seq;
    // Kept as text whatever the type, and converted in expectMatches. It is compared with both the
    // current value and the default.
    const char* dflt;
    // Takes several forms: "lo..hi" for numbers, "any" or a named set for text, and for validated
    // text the name of the validator followed by its range, if it has one, and its fill count.
    const char* range;
    // For reals the menu precision and the serial precision with a slash between them, either of
    // which may be negative; the other types carry "-".
    const char* prec;
    const char* req;
    // Compared character for character, so a change of wording or spacing in the pool needs the
    // same change here.
    const char* prompt;
};

// Holds the arguments with fixed names. The order of the rows is free, because each is looked up
// by name, but their number is not: a new argument needs a row here or in loopRows and a higher
// nargs in kCommands. Where a prompt gives -9999 a meaning of its own, the range starts at -9999
// so that this value passes the check; /D*ETECTOR therefore runs from -9999 to 3 although its real
// codes are 0 to 3.
const Row kRows[] = {
    {"~", 0, "$1", "positional", "text", "VERSION", "none", 0, "ZENTA V8", "any", "-", "no", ""},
    {"~", 0, "$2", "positional", "integer", "NROWS", "none", 0, "512", "512..8192", "-", "no", ""},
    {"~", 0, "$3", "positional", "integer", "NCOLS", "none", 0, "512", "512..8192", "-", "no", ""},
    {"CONFIGURE", 0, "$1", "positional", "text", "CFGNAME", "none", 0, "zenta.ini", "any", "-",
     "yes", "Name of configuration file"},
    {"CONFIGURE", 0, "/A*IRMU", "qualifier", "real", "AIRMU", "A", 0, "0.01", "0..99", "4/5", "no",
     "Mass absorption coefficient for air, per cm"},
    {"CONFIGURE", 0, "/BI*AS", "qualifier", "integer", "BIAS", "D", 7, "-9999", "-9999..2147483647",
     "-", "no", "For CCD, base offset per read-out, ADU (-9999=get from frames)"},
    {"CONFIGURE", 0, "/BR*ASS_SPACING", "qualifier", "real", "BRASS_SPACING", "D", 3, "-9999",
     "-9999..9999", "3/4", "no", "Fiducial-plate hole spacing, CM (-9999=get from frames)"},
    {"CONFIGURE", 0, "/C*MTOGRID", "qualifier", "real", "CM_TO_GRID", "D", 2, "-9999",
     "-9999..9999", "2/3", "no", "CM from front face to grid or phosphor (-9999=get from frames)"},
    {"CONFIGURE", 0, "/D*ETECTOR", "qualifier", "integer", "DETTYPE", "D", 0, "2", "-9999..3", "-",
     "no", "Detector (0=MW,1=CCD,2=LYNE,3=MIRAL,-9999=get from frames)"},
    {"CONFIGURE", 0, "/ED*IT", "switch", "text", "none (legacy)", "none", 0, "Y", "\"Y\", \"N\"",
     "-", "no", ""},
    {"CONFIGURE", 0, "/EPERA*DU", "qualifier", "real", "EPERADU", "D", 5, "-9999", "-9999..1e6",
     "2/3", "no", "For CCD, electrons per A/D unit (-9999=get from frames)"},
    {"CONFIGURE", 0, "/EPERP*HOTON", "qualifier", "real", "EPERPHOTON", "D", 6, "-9999",
     "-9999..1e6", "2/3", "no", "For CCD, electrons per x-ray photon (-9999=get from frames)"},
    {"CONFIGURE", 0, "/FA*CETRN", "qualifier", "real", "FACETRN", "T", 0, "0.8", "0.01..1", "4/5",
     "no", "Normal-incidence transmittance of face plate"},
    {"CONFIGURE", 0, "/FU*LLSCALE", "qualifier", "integer", "FULLSCALE", "D", 8, "-9999",
     "-9999..2147483647", "-", "no", "For CCD, full-scale value in ADU (-9999=get from frames)"},
    {"CONFIGURE", 0, "/PH*OSPHOR_ABS", "qualifier", "real", "PHOSPHOR_ABS", "P", 0, "1", "0..1",
     "4/5", "no", "Phosphor x-ray absorption, 0 to 1.0 (1.0 disables correction)"},
    {"CONFIGURE", 0, "/PI*XPERCM", "qualifier", "real", "PIXPERCM", "D", 1, "-9999", "-9999..9999",
     "3/4", "no", "Number of pixels/CM (-9999=get from frames)"},
    {"CONFIGURE", 0, "/READ", "switch", "text", "none (legacy)", "none", 0, "N", "\"Y\", \"N\"",
     "-", "no", ""},
    {"CONFIGURE", 0, "/READN*OISE", "qualifier", "real", "READNOISE", "D", 4, "-9999",
     "-9999..9999", "2/3", "no", "CCD read noise,e-; or MIRAL noise floor(-9999=get from frames)"},
    {"CONFIGURE", 0, "/V*ERTICAL_TILT", "qualifier", "real", "VERTICAL_TILT", "V", 0, "0",
     "-30..30", "4/5", "no", "Tilt of goniometer wrt beam, deg (right-handed about lab Y)"},
    {"CONFIGURE", 0, "/W*RITE", "switch", "text", "none (legacy)", "none", 0, "N", "\"Y\", \"N\"",
     "-", "no", ""},
    {"CONFIGURE", 0, "/X*MOSAIC", "qualifier", "integer", "XMOSAIC", "D", 9, "-9999", "-9999..8",
     "-", "no", "Number of detector mosaic tiles in X (-9999=get from frames)"},
    {"CONFIGURE", 0, "/Y*MOSAIC", "qualifier", "integer", "YMOSAIC", "D", 10, "-9999", "-9999..8",
     "-", "no", "Number of detector mosaic tiles in Y (-9999=get from frames)"},
    {"INTEGRATE", 0, "$1", "positional", "text", "FRAMENAME", "I", 0, "ylid_01_0001.qfrm", "any",
     "-", "yes", "Name of first frame"},
    {"INTEGRATE", 0, "$2", "positional", "text", "OUTNAME", "R", 0, "ylid.raw", "any", "-", "yes",
     "Output reflection file pathname"},
    {"INTEGRATE", 0, "/AP*PEND", "switch", "text", "IAPPEND", "+", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Enter Y to append to list file, N to create new"},
    {"INTEGRATE", 0, "/BA*TCH", "qualifier", "integer", "IBATNO", "B", 0, "1", "-999..9999", "-",
     "no", "Batch number (for scaling)"},
    {"INTEGRATE", 0, "/BM*ON", "switch", "text", "BEAM_MON", "Z", 0, "N", "\"Y\", \"N\"", "-", "no",
     "Enter Y to make direct beam monitor correction; N otherwise"},
    {"INTEGRATE", 0, "/CR*YSTAL", "qualifier", "integer", "ICRYST", "K", 0, "1", "0..999", "-",
     "no", "Crystal number (for scaling)"},
    {"INTEGRATE", 0, "/EX*POSURE", "qualifier", "real", "EXPOSURE", "E", 0, "0", "0..1e6", "2/3",
     "no", "Starting hours  of exposure"},
    {"INTEGRATE", 0, "/GL*OBAL", "switch", "text", "GLOBAL_REF", "G", 0, "Y", "\"Y\", \"N\"", "-",
     "no", "Perform global cell refinement (Y/N)"},
    {"INTEGRATE", 0, "/GRL*VERR", "qualifier", "real", "GRLVERR", "X", 0, "0.025", "0..9999", "4/4",
     "no", "Maximum initial RLV error in global refinement (A^-1))"},
    {"INTEGRATE", 0, "/IO*VSIGMA", "qualifier", "real", "FIOVSMIN", "#", 0, "-100", "-9999.9..9999",
     "3/5", "no", "Worst I/sigma to include in output"},
    {"INTEGRATE", 0, "/K2", "qualifier", "validated text", "GCRYST_SYS", "G", 1, "0",
     "cmdListOfIntValidator 0..9, fill 1", "-", "no",
     "Global constraint:0No 1Tcl 2MC 3MB 4MA 5Ort 6Tet 7Hex 8Rh 9Cub"},
    {"INTEGRATE", 0, "/L2", "qualifier", "validated text", "GPAR_MASK", "G", 2, "0",
     "pgmListOfMasksValidator fill 1", "-", "no",
     "XYDPRW=det;L=axes;A=angs;Z=zeros;T=transl;S2-8,H2-8=twins;QZ,Q1-3=qvecs"},
    {"INTEGRATE", 0, "/LA*TTICE", "qualifier", "validated text", "ILATT", "P", 1, "P",
     "pgmListOfLattValidator 0..8, fill 8", "-", "no",
     "Lattice(s) (0=P,1=A,2=B,3=C,4=F,5=I,6=Ro,7=Rr,8=X)"},
    {"INTEGRATE", 0, "/K1", "qualifier", "validated text", "LCRYST_SYS", "Y", 1, "0",
     "cmdListOfIntValidator 0..9, fill 1", "-", "no",
     "Local constraint(s): 0No 1Tcl 2MC 3MB 4MA 5Ort 6Tet 7Hex 8Rh 9Cub"},
    {"INTEGRATE", 0, "/L1", "qualifier", "validated text", "LPAR_MASK", "Y", 2, "T",
     "pgmListOfMasksValidator fill 1", "-", "no",
     "XYDPRW=det;L=axes;A=angs;Z=zeros;T=transl;S2-8,H2-8=twins;QZ,Q1-3=qvecs"},
    {"INTEGRATE", 0, "/LSFI*T", "switch", "text", "PROF_LSFIT", "L", 0, "Y", "\"Y\", \"N\"", "-",
     "no", "Use least-squares profile fitting (Y/N)"},
    {"INTEGRATE", 0, "/LSFR*EQ", "qualifier", "integer", "LSREFINE", "Y", 0, "40", "-1..9999", "-",
     "no", "#Frames between matrix refinements; 0=disable; -1=initial only"},
    {"INTEGRATE", 0, "/PLO*T", "switch", "text", "MAKE_PLOTS", "V", 1, "Y", "\"Y\", \"N\"", "-",
     "no", "Generate plot files (Y/N)"},
    {"INTEGRATE", 0, "/NF*RAMES", "qualifier", "validated text", "NFRAMES", "N", 0, "9999",
     "cmdListOfIntValidator 0..2147483647, fill 1", "-", "no", "Number of frames in series"},
    {"INTEGRATE", 0, "/ORI*ENTATION", "qualifier", "text", "PARNAME", "M", 0, "ylid.krp", "any",
     "-", "no", "Orientation matrix (.spin, .krp, or ._pr) filename"},
    {"INTEGRATE", 0, "/PO*INTGROUP", "qualifier", "validated text", "POINTGP", "P", 0, "mmm",
     "pgmListOfPtGpsValidator fill 1", "-", "no",
     "Point group name(s) (comma-delimited if multiple samples)"},
    {"INTEGRATE", 0, "/RE*SOLUTION", "qualifier", "real", "RESMAX", "U", 0, "0.77", "0.1..9999",
     "3/5", "no", "Best resolution (A) to include in output"},
    {"INTEGRATE", 0, "/RO*LL", "qualifier", "real", "MONROLL", "2", 1, "0", "-180..180", "2/3",
     "no", "Monochromator roll about beam, deg (0=parallel mode, 90=perp.)"},
    {"INTEGRATE", 0, "/SMA*P", "qualifier", "validated text", "SMAP", "J", 0, "1",
     "pgmSMAPValidator -8..8, fill 8", "-", "no",
     "Sample to which each component belongs (1-8; negate=unwanted)"},
    {"INTEGRATE", 0, "/SN*AP", "qualifier", "integer", "SNAPFREQ", "F", 0, "0", "0..99999", "-",
     "no", "Number of frames between BG/spot snapshots"},
    {"INTEGRATE", 0, "/SP*ATIAL", "qualifier", "text", "SPANAME", "C", 0, "$KRP", "any", "-", "no",
     "Spatial calibration (._ix) filename; $KRP=use .krp file; $NULL=disable"},
    {"INTEGRATE", 0, "/ST*RONG", "qualifier", "real", "STRONGTHRESH", "H", 0, "10", "-9999..9999",
     "1/3", "no", "I/sigma threshold for \"strong\" spots"},
    {"INTEGRATE", 0, "/TIM*EOUT", "qualifier", "real", "TIMEOUT", "W", 0, "0", "0..1e6", "2/3",
     "no", "Timeout (s) for reading an input frame"},
    {"INTEGRATE", 0, "/TIT*LE", "qualifier", "text", "TITLE", "T", 0, "Integration", "any", "-",
     "no", "Title for output"},
    {"INTEGRATE", 0, "/TT*M", "qualifier", "real", "TTM", "2", 0, "0", "0..180", "2/3", "no",
     "Monochromator 2Theta (deg; 0=filter)"},
    {"INTEGRATE", 0, "/VE*RBOSITY", "qualifier", "integer", "IVERBOSITY", "V", 0, "1", "1..120",
     "-", "no", "Verbosity for simulation list output"},
    {"INTEGRATE", 0, "/WIDE", "switch", "text", "WIDE_ALGORITHM", "O", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Use wide frame (2D) integration algorithm (Y/N)"},
    {"INTEGRATE", 0, "/X*SIZE", "qualifier", "real", "SPOTSIZE", "S", 0, "1", "0.01..100", "3/4",
     "no", "Estimated X spot size, deg"},
    {"INTEGRATE", 0, "/Y*SIZE", "qualifier", "real", "YSPOTSIZE", "S", 1, "1", "0.01..100", "3/4",
     "no", "Estimated Y spot size, deg"},
    {"INTEGRATE", 0, "/ZS*IZE", "qualifier", "real", "SPREAD", "S", 2, "0.5", "0.01..10", "3/4",
     "no", "Spot rocking curve width, deg"},
    {"INTEGRATE", 0, "/BGQ*SCALE", "qualifier", "integer", "none (legacy)", "none", 0, "1",
     "-9999..9999", "-", "no", ""},
    {"INTEGRATE", 0, "/BGS*IG", "qualifier", "real", "none (legacy)", "none", 0, "1", "-9999..9999",
     "4/3", "no", ""},
    {"INTEGRATE", 0, "/NOREF*COR", "switch", "text", "none (legacy)", "none", 0, "N",
     "\"Y\", \"N\"", "-", "no", ""},
    {"INTEGRATE", 1, "/AL*PHA12", "switch", "text", "ALPHA12", "none", 0, "Y", "\"Y\", \"N\"", "-",
     "no", "Increase profile box sizes by the alpha1,2 splitting (Y/N)"},
    {"INTEGRATE", 1, "/BL*END", "switch", "text", "BLEND", "P", 1, "N", "\"Y\", \"N\"", "-", "no",
     "Increase blending of model profile regions"},
    {"INTEGRATE", 1, "/DE*CONVOLVEA12", "switch", "text", "DECONVOLVEA12", "*", 0, "N",
     "\"Y\", \"N\"", "-", "no", "Y to deconvolve alpha1,2 doublet in profiles; N otherwise"},
    {"INTEGRATE", 1, "/ES*DSCALE", "qualifier", "real", "ESD_SCALE", "E", 1, "1", "0.01..100",
     "3/5", "no", "Scale factor to apply to intensity ESDs"},
    {"INTEGRATE", 1, "/LORE*NTZ", "qualifier", "real", "LORENTZ", "Z", 0, "0.02", "0..1", "4/5",
     "no", "Lorentz cutoff for exclusion from output"},
    {"INTEGRATE", 1, "/LORM*ODEL", "qualifier", "real", "LORMODEL", "Z", 1, "0.075", "0..1", "4/5",
     "no", "Lorentz cutoff for exclusion from model profiles"},
    {"INTEGRATE", 1, "/LT*HR", "qualifier", "real", "LS_IOVS_MAX", "L", 0, "9", "-9999..9999",
     "2/3", "no", "Max I/sigma above which simple summation is always used"},
    {"INTEGRATE", 1, "/LR*ES", "qualifier", "real", "LS_WORST_RES", "L", 2, "99", "0.1..9999",
     "3/5", "no", "Resolution worse than which simple summation is always used"},
    {"INTEGRATE", 1, "/LW*T", "qualifier", "real", "LS_WT", "L", 1, "0", "0..1", "2/3", "no",
     "LS weighting, 0.0 (unweighted) to 1.0 (fully weighted)"},
    {"INTEGRATE", 1, "/MAC*HINE_ERROR", "qualifier", "real", "MACHINE_ERROR", "E", 0, "0", "0..100",
     "3/4", "no", "Machine error factor (fraction of intensity)"},
    {"INTEGRATE", 1, "/MAXS*ATIND", "qualifier", "integer", "MAXSATIND", "I", 0, "1", "0..99", "-",
     "no", "Maximum satellite index for modulated structure"},
    {"INTEGRATE", 1, "/MI*SSING", "qualifier", "real", "MISSING", "A", 0, "0.25", "0..0.95", "3/4",
     "no", "Maximum allowed fractional missing profile intensity"},
    {"INTEGRATE", 1, "/NORES*IZE", "switch", "text", "IFIXSPOTSIZE", "S", 0, "N", "\"Y\", \"N\"",
     "-", "no", "Suppress refinement of spot size (Y/N)"},
    {"INTEGRATE", 1, "/PROFX*HALF", "qualifier", "integer", "PROFXHALF", "W", 0, "4", "2..15", "-",
     "no", "Profile X half-width, N (full width is 2*N+1)"},
    {"INTEGRATE", 1, "/PROFY*HALF", "qualifier", "integer", "PROFYHALF", "W", 1, "4", "2..15", "-",
     "no", "Profile Y half-width, N (full width is 2*N+1)"},
    {"INTEGRATE", 1, "/PROFZ*HALF", "qualifier", "integer", "PROFZHALF", "W", 2, "4", "2..15", "-",
     "no", "Profile Z half-width, N (full width is 2*N+1)"},
    {"INTEGRATE", 1, "/Q*UEUEHALF", "qualifier", "integer", "QUEUEHALF", "U", 0, "7", "0..512", "-",
     "no", "Frame queue half-width, N (full width is 2*N+1)"},
    {"INTEGRATE", 1, "/SS*BIAS", "qualifier", "real", "SSBIAS", "G", 0, "1", "0.25..4", "3/4", "no",
     "Spot-size refinement bias (< 1 makes smaller; > 1, larger"},
    {"INTEGRATE", 1, "/TP*ROF", "qualifier", "real", "PMASK_THRESH", "P", 0, "0", "-1..1", "3/4",
     "no", "Profile summation mask: nonzero for fraction-of-max; zero for seed skewness"},
    {"INTEGRATE", 1, "/TWINB*OXRATIO", "qualifier", "real", "TWINBOXRATIO", "/", 0, "1.8", "-5..5",
     "3/5", "no", "Twin-overlap range relative to integration box size"},
    {"INTEGRATE", 1, "/TWINM*INCOMVOL", "qualifier", "real", "TWINMINCOMVOL", "2", 1, "0.04",
     "0..1", "4/5", "no", "Minimum relative common profile volume for twin overlaps"},
    {"INTEGRATE", 1, "/TWINS*EPARATION", "qualifier", "real", "TWINSEPARATION", "2", 0, "1.8",
     "0.1..10", "3/5", "no", "Separation factor (higher values increase overlap)"},
    {"INTEGRATE", 1, "/VOLT*ARGET", "qualifier", "real", "VOLTARGET", "V", 0, "1", "0.001..10",
     "3/5", "no", "Target scale factor for box volume (at the target resolution)"},
    {"INTEGRATE", 1, "/VOLA*NGSTROMS", "qualifier", "real", "VOLANGSTROMS", "V", 1, "1",
     "0.001..100", "3/5", "no", "Resolution (A) at which volume target is achieved"},
    {"INTEGRATE", 1, "/2T*HETA", "qualifier", "real", "STARTANG1", "H", 0, "-9999", "-9999..360",
     "3/4", "no", "Swing angle (deg, -9999 to use frame header)"},
    {"INTEGRATE", 1, "/AC*TTHRESH", "qualifier", "real", "ACTTHRESH", "M", 0, "0.25", "0..1", "2/4",
     "no", "Fraction of mean I to qualify as active pixel"},
    {"INTEGRATE", 1, "/AM*NAME", "qualifier", "text", "AMNAME", "X", 0, "$NEW", "any", "-", "no",
     "Active mask name($NEW=make new; $OLD=read old; $DYN=dynamic; $STRICT_NEW=no LE)"},
    {"INTEGRATE", 1, "/BGC*SCALE", "qualifier", "integer", "BGCORSCALE", "C", 0, "0", "-4..4", "-",
     "no", "Base 2 log of scale for BG correlation length (normally 0)"},
    {"INTEGRATE", 1, "/CH*I", "qualifier", "real", "STARTANG4", "H", 3, "-9999", "-9999..360",
     "3/4", "no", "Chi (deg, -9999 to use frame header"},
    {"INTEGRATE", 1, "/DAP*HI", "qualifier", "real", "DAPHI", "=", 0, "0", "-359.999..359.999",
     "4/5", "no", "Phi at which normal to diamond windows lies along beam"},
    {"INTEGRATE", 1, "/DAA*P", "qualifier", "real", "DAAP", "=", 1, "0", "0..90", "3/4", "no",
     "Half-angle of diamond-anvil cell aperture (0 = no DA cell)"},
    {"INTEGRATE", 1, "/DF*RAME", "switch", "text", "DFRAME", "-", 0, "N", "\"Y\", \"N\"", "-", "no",
     "N gets detector distance from .krp; Y from frame headers"},
    {"INTEGRATE", 1, "/GRE*FLIM", "qualifier", "integer", "GREFLIM", "N", 0, "8192", "0..100000",
     "-", "no", "Maximum reflections in global unit cell refinement"},
    {"INTEGRATE", 1, "/IA*XIS", "qualifier", "integer", "IAXIS_OVR", "H", 5, "-9999", "-9999..3",
     "-", "no", "Scan axis (2=omega,3=phi,-9999=header)"},
    {"INTEGRATE", 1, "/IN*DIVBG", "switch", "text", "INDIVBG", "J", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Y to force use of individual BG offsets; N otherwise"},
    {"INTEGRATE", 1, "/KE*EP", "switch", "text", "KEEP_TEMP", "K", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Keep temporary files (Y/N)"},
    {"INTEGRATE", 1, "/MAR*KUPS", "switch", "text", "MARKUPS", "R", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Write output mark-up frames (Y/N)"},
    {"INTEGRATE", 1, "/ME*DMSK", "qualifier", "integer", "MEDMSK", "Y", 0, "-1", "-1..5", "-", "no",
     "Active mask median filter halfwidth (-1 for internal default)"},
    {"INTEGRATE", 1, "/NE*XP", "qualifier", "integer", "NEXP_OVR", "H", 4, "-9999", "-9999..256",
     "-", "no", "Number of exposures summed (-9999 to use header)"},
    {"INTEGRATE", 1, "/NOC*ORFILT", "switch", "text", "NOCORFILT", "T", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Suppress elimination of spots because of bad spot shape (Y/N)"},
    {"INTEGRATE", 1, "/NOD*ECAY", "switch", "text", "NO_DECAY", "D", 0, "Y", "\"Y\", \"N\"", "-",
     "no", "Suppress time decay correction (Y/N)"},
    {"INTEGRATE", 1, "/NOF*ULL", "switch", "text", "NO_FULL", "F", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Write fully overlapping spots as singlets (Y/N)"},
    {"INTEGRATE", 1, "/OM*EGA", "qualifier", "real", "STARTANG2", "H", 1, "-9999", "-9999..360",
     "3/4", "no", "Starting omega (deg, -9999 to use frame header"},
    {"INTEGRATE", 1, "/ORT*UPDSCALE", "qualifier", "real", "ORTUPDSCALE", "O", 0, "1", "0..9999",
     "2/3", "no", "Scale for correlation length in per-frame orientation update"},
    {"INTEGRATE", 1, "/OV*RTIME", "qualifier", "real", "TIME_OVR", "H", 7, "-9999", "-9999..1e6",
     "4/5", "no", "Time per frame (sec, -9999 to use header)"},
    {"INTEGRATE", 1, "/PH*I", "qualifier", "real", "STARTANG3", "H", 2, "-9999", "-9999..360",
     "3/4", "no", "Starting phi (deg, -9999 to use frame header"},
    {"INTEGRATE", 1, "/PLA*NEBG", "switch", "text", "PLANEBG", "#", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Y to use best-fit LS plane BG; N for normal recurrence BG"},
    {"INTEGRATE", 1, "/SEP*BMON", "switch", "text", "MON_SEPARATE", "B", 0, "N", "\"Y\", \"N\"",
     "-", "no", "Beam monitor: normalize each run separately (Y/N)"},
    {"INTEGRATE", 1, "/SH*RMSK", "qualifier", "integer", "SHRMSK", "Y", 1, "-1", "-1..12", "-",
     "no", "Active mask shrinkage (pixels, -1 for internal default)"},
    {"INTEGRATE", 1, "/TO*PFILT", "switch", "text", "TOPFILT", "%", 0, "Y", "\"Y\", \"N\"", "-",
     "no", "For shutterless data: Y to perform topped-peak filtering, N otherwise"},
    {"INTEGRATE", 1, "/WIDT*H", "qualifier", "real", "ANGRANGE_OVR", "H", 6, "-9999", "-9999..360",
     "3/4", "no", "Signed frame width (deg, -9999 to use header)"},
    {"INTEGRATE", 2, "/CY*CLIM", "qualifier", "integer", "CYCLIM", "C", 0, "25", "1..100", "-",
     "no", "Upper limit on number of LS cycles"},
    {"INTEGRATE", 2, "/GMA*RQ", "qualifier", "real", "GMARQ", "Y", 0, "0.002", "0..1", "-5/-6",
     "no", "Starting Marquardt-Levenberg expansion term for global LS"},
    {"INTEGRATE", 2, "/GMI*N", "qualifier", "integer", "GMIN", "N", 0, "0", "0..10", "-", "no",
     "Minimum linear combinations to SVD-filter for global LS"},
    {"INTEGRATE", 2, "/GS*VD", "qualifier", "real", "GSVD", "G", 0, "1e-6", "0..0.5", "-5/-6", "no",
     "Relative SVD filter threshold for global LS"},
    {"INTEGRATE", 2, "/LMA*RQ", "qualifier", "real", "LMARQ", "X", 0, "0.002", "0..1", "-5/-6",
     "no", "Starting Marquardt-Levenberg expansion term for local LS"},
    {"INTEGRATE", 2, "/LMI*N", "qualifier", "integer", "LMIN", "M", 0, "0", "0..10", "-", "no",
     "Minimum linear combinations to SVD-filter for local LS"},
    {"INTEGRATE", 2, "/LSV*D", "qualifier", "real", "LSVD", "F", 0, "5e-5", "0..0.5", "-5/-6", "no",
     "Relative SVD filter threshold for during-integration LS"},
    {"INTEGRATE", 2, "/MCE*SDS", "switch", "text", "MCESDS", ">", 0, "N", "\"Y\", \"N\"", "-", "no",
     "Enter Y to write Monte-Carlo ESDs to output .krp files; N for ESDs from global LS"},
    {"INTEGRATE", 2, "/MCR*EFLIM", "qualifier", "integer", "MCREFLIM", "#", 0, "4096",
     "0..2147483647", "-", "no", "Maximum reflections per component in simulation LS refinements"},
    {"INTEGRATE", 2, "/MCV*ERB", "qualifier", "integer", "MCVERB", "V", 0, "1", "0..10", "-", "no",
     "Verbosity for simulation list output"},
    {"INTEGRATE", 2, "/MM*IC", "qualifier", "real", "MMIC", "U", 0, "20", "0..10000", "3/5", "no",
     "Est. positional error due to model incompleteness (microns)"},
    {"INTEGRATE", 2, "/NS*IM", "qualifier", "integer", "NSIM", "I", 0, "32", "0..9999", "-", "no",
     "Number of systematic-error simulations for cell ESDs (0=none)"},
    {"INTEGRATE", 2, "/SEE*D", "qualifier", "integer", "SEED", "E", 0, "0", "-1..2147483647", "-",
     "no", "0=default seed; -1=use time of day; other=specific seed value"},
    {"INTEGRATE", 2, "/SMI*C", "qualifier", "real", "SMIC", "R", 0, "20", "0..10000", "3/5", "no",
     "Estimated residual spatial distortion (microns)"},
    {"INTEGRATE", 2, "/WT*METH", "qualifier", "integer", "WTMETH", "W", 0, "2", "1..2", "-", "no",
     "Weighting method (1=equal, 2=individual refl weights)"},
    {"INTEGRATE", 2, "/ZW", "qualifier", "real", "ZW", "Z", 0, "1", "0.1..10", "4/3", "no",
     "Multiplier for weighting of Z terms in unit-cell LS"},
    {"GLOBAL", 0, "$1", "positional", "text", "GLOBINNAME", "I", 0, "ylid._ma", "any", "-", "yes",
     "Input strong reflection (._MA) filename"},
    {"GLOBAL", 0, "$2", "positional", "text", "GLOBINKRP", "P", 0, "ylid0.krp", "any", "-", "yes",
     "Input orientation parameter (.krp/.spin) filename"},
    {"GLOBAL", 0, "$3", "positional", "text", "GLOBOUTKRP", "O", 0, "global.krp", "any", "-", "yes",
     "Output orientation parameter (.krp/.spin) filename"},
    {"GLOBAL", 0, "/C*YCLIM", "qualifier", "integer", "CYCLIM", "Y", 0, "25", "1..100", "-", "no",
     "Upper limit on number of LS cycles"},
    {"GLOBAL", 0, "/FRAMER*OWS", "qualifier", "integer", "FRAMEROWS", "S", 0, "512", "512..8192",
     "-", "no", "Number of frame rows"},
    {"GLOBAL", 0, "/FRAMEC*OLS", "qualifier", "integer", "FRAMECOLS", "S", 1, "512", "512..8192",
     "-", "no", "Number of frame columns"},
    {"GLOBAL", 0, "/K*2", "qualifier", "validated text", "CRYST_SYS", "C", 0, "0",
     "cmdListOfIntValidator 0..9, fill 1", "-", "no",
     "Global constraint:0No 1Tcl 2MC 3MB 4MA 5Ort 6Tet 7Hex 8Rh 9Cub"},
    {"GLOBAL", 0, "/LI*STFILE", "qualifier", "text", "GLOBLISTNAME", "L", 0, "$LOG", "any", "-",
     "yes", "Output listing filename ($LOG appends to current logfile"},
    {"GLOBAL", 0, "/L2", "qualifier", "validated text", "PAR_MASK", "M", 0, "0",
     "pgmListOfMasksValidator fill 1", "-", "no",
     "XYDPRW=det;L=axes;A=angs;Z=zeros;T=transl;S2-8,H2-8=twins;QZ,Q1-3=qvecs"},
    {"GLOBAL", 0, "/MA*RQ", "qualifier", "real", "MARQ", "X", 0, "0.002", "0..1", "-6/-6", "no",
     "Starting Marquardt-Levenberg gradient-expansion term"},
    {"GLOBAL", 0, "/MCE*SDS", "switch", "text", "MCESDS", ">", 0, "N", "\"Y\", \"N\"", "-", "no",
     "Enter Y to write Monte-Carlo ESDs to output .krp files; N for ESDs from global LS"},
    {"GLOBAL", 0, "/MCR*EFLIM", "qualifier", "integer", "MCREFLIM", "Z", 0, "4096", "0..2147483647",
     "-", "no", "Maximum reflections per component in simulation LS refinements"},
    {"GLOBAL", 0, "/MCV*ERB", "qualifier", "integer", "MCVERB", "V", 0, "0", "0..10", "-", "no",
     "Verbosity for simulation list output"},
    {"GLOBAL", 0, "/MI*N", "qualifier", "integer", "MIN", "N", 0, "0", "0..10", "-", "no",
     "Minimum linear combinations to SVD-filter"},
    {"GLOBAL", 0, "/MM*IC", "qualifier", "real", "MMIC", "U", 0, "20", "0..10000", "3/5", "no",
     "Est. positional error due to model incompleteness (microns)"},
    {"GLOBAL", 0, "/N*SIM", "qualifier", "integer", "NSIM", "J", 0, "32", "0..9999", "-", "no",
     "Number of systematic-error simulations for cell ESDs (0=none)"},
    {"GLOBAL", 0, "/RE*FLIMIT", "qualifier", "integer", "REFL_LIMIT", "#", 0, "0", "0..100000", "-",
     "no", "Max allowed reflections (< 20 defaults to 8192)"},
    {"GLOBAL", 0, "/RL*VERR", "qualifier", "real", "RLVERR", "E", 0, "0.025", "0.0001..1", "4/4",
     "no", "Maximum allowed initial RLV error (reciprocal angstroms)"},
    {"GLOBAL", 0, "/SE*ED", "qualifier", "integer", "SEED", "D", 0, "0", "-1..2147483647", "-",
     "no", "0=default seed; -1=use time of day; other=specific seed value"},
    {"GLOBAL", 0, "/SM*IC", "qualifier", "real", "SMIC", "R", 0, "20", "0..10000", "3/5", "no",
     "Estimated residual spatial distortion (microns)"},
    {"GLOBAL", 0, "/SV*D", "qualifier", "real", "SVD", "F", 0, "1e-6", "0..0.5", "-6/-6", "no",
     "Relative SVD filter threshold"},
    {"GLOBAL", 0, "/T*ITLE", "qualifier", "text", "GLOBTITLE", "T", 0, "Global Cell Refinement",
     "any", "-", "no", "Title for output"},
    {"GLOBAL", 0, "/W*IDTH", "qualifier", "real", "WIDTH", "W", 0, "0.3", "0.0005..360", "4/4",
     "no", "Frame width (for rotation vs. X,Y weighting)"},
    {"FILTER", 0, "$1", "positional", "text", "FILTINNAME", "I", 0, "filtered.raw", "any", "-",
     "yes", "Input reflection filename"},
    {"FILTER", 0, "/L*ISTFILE", "qualifier", "text", "FILTLISTNAME", "L", 0, "$LOG", "any", "-",
     "no", "Output listing filename ($LOG appends to current logfile"},
    {"FILTER", 0, "/O*UTPUT", "qualifier", "text", "FILTOUTNAME", "O", 0, "filtered.raw", "any",
     "-", "yes", "Output reflection filename"},
    {"FILTER", 0, "/P*OINTGROUP", "qualifier", "validated text", "FILTPOINTGP", "P", 0, "4/mmm",
     "pgmListOfPtGpsValidator fill 1", "-", "no", "Point group name(s)"},
    {"FILTER", 0, "/S*MAP", "qualifier", "validated text", "FILTSMAP", "J", 0, "1",
     "pgmSMAPValidator -8..8, fill 8", "-", "no",
     "Sample to which each component belongs (1-8; negate=unwanted)"},
    {"FILTER", 0, "/TI*TLE", "qualifier", "text", "FILTTITLE", "T", 0, "Reflection Filter", "any",
     "-", "no", "Title for output"},
    {"FILTER", 0, "/TRANSF*ORM", "switch", "text", "USEXFORM", "H", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Enter Y to apply HKL transformation, otherwise N"},
    {"FILTER", 0, "/TRANSC*OMP", "qualifier", "integer", "XFORM_COMPONENT", "H", 1, "1", "1..8",
     "-", "no", "Component number to transform"},
    {"SORT", 0, "/M*ERGEONLY", "switch", "text", "MERGEONLY", "M", 0, "N", "\"Y\", \"N\"", "-",
     "no", "Enter Y if input files are already sorted, otherwise N"},
    {"SORT", 0, "/L*ISTFILE", "qualifier", "text", "SORTLISTNAME", "L", 0, "$LOG", "any", "-", "no",
     "Output listing filename ($LOG appends to current logfile"},
    {"SORT", 0, "/O*UTPUT", "qualifier", "text", "SORTOUTNAME", "O", 0, "sorted.raw", "any", "-",
     "no", "Output reflection filename"},
    {"SORT", 0, "/P*OINTGROUP", "qualifier", "validated text", "SORTPOINTGP", "P", 0, "4/mmm",
     "pgmListOfPtGpsValidator fill 1", "-", "no", "Point group name(s)"},
    {"SORT", 0, "/S*MAP", "qualifier", "validated text", "SORTSMAP", "J", 0, "1",
     "pgmSMAPValidator -8..8, fill 8", "-", "no",
     "Sample to which each component belongs (1-8; negate=unwanted)"},
    {"SORT", 0, "/T*ITLE", "qualifier", "text", "SORTTITLE", "T", 0, "Reflection Sort", "any", "-",
     "no", "Title for output"},
    {"STATISTICS", 0, "$1", "positional", "text", "STATINNAME", "I", 0, "lys.raw", "any", "-",
     "yes", "Input reflection filename"},
    {"STATISTICS", 0, "/LA*TTICE", "qualifier", "validated text", "STATLATT", "C", 0, "P",
     "pgmListOfLattValidator 0..7, fill 8", "-", "no", "Lattice type(s)"},
    {"STATISTICS", 0, "/LI*STFILE", "qualifier", "text", "STATOUTNAME", "L", 0, "$LOG", "any", "-",
     "no", "Output listing filename ($LOG appends to current logfile"},
    {"STATISTICS", 0, "/O*RIENTATION", "qualifier", "text", "STATPRNAME", "M", 0, "$NULL", "any",
     "-", "yes", "Orientation (.krp/.spin) filename"},
    {"STATISTICS", 0, "/PL*OTS", "switch", "text", "IPLOTS", "F", 0, "Y", "\"Y\", \"N\"", "-", "no",
     "Make plotfiles"},
    {"STATISTICS", 0, "/PO*INTGROUP", "qualifier", "validated text", "STATPOINTGP", "P", 0, "4/mmm",
     "pgmListOfPtGpsValidator fill 1", "-", "no", "Point group name(s)"},
    {"STATISTICS", 0, "/S*MAP", "qualifier", "validated text", "STATSMAP", "J", 0, "1",
     "pgmSMAPValidator -8..8, fill 8", "-", "no",
     "Sample to which each component belongs (1-8; negate=unwanted)"},
    {"STATISTICS", 0, "/T*ITLE", "qualifier", "text", "STATTITLE", "T", 0, "Integration Statistics",
     "any", "-", "no", "Title for output"},
};

// The arguments made in loops, written out from their formats.
std::vector<Row> loopRows() {
    // Row holds bare pointers, so the built texts have to outlive this function; a local vector
    // would take them with it on return.
    static std::vector<std::string> store;  // keeps the texts the rows point to
    // The reserve keeps the strings from moving. A short string may hold its characters inside the
    // object, so a reallocation would spoil pointers already handed out. One call adds 27 texts
    // for the matrix, 104 for the filter operations and 39 for the sort inputs, 170 in all.
    store.reserve(400);
    // Copies a text into store and returns a pointer to the copy. The arguments are mostly
    // temporaries that end with the statement, so their own c_str() could not be put in a row.
    const auto keep = [](const std::string& s) {
        store.push_back(s);
        return store.back().c_str();
    };
    std::vector<Row> rows;
    // Gives the one character after the dollar sign: index 9 is '9' and index 10 goes on with 'A',
    // so ten or more positions still have names of two characters.
    const char* hex = "0123456789A";
    for (int i = 1; i <= 3; ++i) {
        for (int j = 1; j <= 3; ++j) {
            // Numbers the matrix elements 1 to 9 row by row: i = 2 and j = 3 give 6.
            const int n = 3 * (i - 1) + j;
            // "$1" of FILTER is the input file, so element n is named one place higher: n = 1 is
            // "$2" and n = 9 is "$A". The sequence counts from 0, hence n - 1. The defaults are 1
            // on the diagonal and 0 elsewhere, an identity matrix that leaves the indices as they
            // are.
            rows.push_back({"FILTER", 0, keep(std::string("$") + hex[n + 1]), "positional", "real",
                            keep("HKLXFORM" + std::to_string(n)), "M", n - 1, i == j ? "1" : "0",
                            "-9999..9999", "3/4", "no",
                            keep("HKL transformation matrix (" + std::to_string(i) + "," +
                                 std::to_string(j) + ")")});
        }
    }
    // Each of the eight operations is four arguments under one menu letter, its own digit, with
    // the sequence 0 to 3 for operation, item, minimum and maximum. Only the first has a working
    // default, EXCLUDE BAD from 15 to 99; the others start as "$NULL".
    for (int k = 1; k <= 8; ++k) {
        const std::string ks = std::to_string(k);
        const char* letter = keep(ks);
        const bool first = k == 1;
        rows.push_back({"FILTER", 0, keep("/OP" + ks), "qualifier", "text", keep("FILTOP" + ks),
                        letter, 0, first ? "EXCLUDE" : "$NULL", "the operation names", "-", "no",
                        keep("Operation #" + ks + " (e.g, SET,INCLUDE,EXCLUDE)")});
        rows.push_back({"FILTER", 0, keep("/ITEM" + ks), "qualifier", "text", keep("FILTITEM" + ks),
                        letter, 1, first ? "BAD" : "X", "the item names", "-", "no",
                        keep("Enter item name for filtering operation #" + ks)});
        // The number of the operation comes after that of the bound, so the third operation has
        // the serials FILTVAL13 for its minimum and FILTVAL23 for its maximum.
        rows.push_back({"FILTER", 0, keep("/MIN" + ks), "qualifier", "real", keep("FILTVAL1" + ks),
                        letter, 2, first ? "15" : "0", "-1e30..1e30", "-5/-7", "no",
                        keep("Minimum cutoff for filtering operation #" + ks)});
        rows.push_back({"FILTER", 0, keep("/MAX" + ks), "qualifier", "real", keep("FILTVAL2" + ks),
                        letter, 3, first ? "99" : "0", "-1e30..1e30", "-5/-7", "no",
                        keep("Maximum cutoff for filtering operation #" + ks)});
    }
    for (int k = 1; k <= 10; ++k) {
        // The longest text, "SORTIN10", takes 9 bytes with its terminator. The padding to two
        // digits makes the first one "SORTIN01".
        char serial[16];
        std::snprintf(serial, sizeof serial, "SORTIN%02d", k);
        // The tenth file gets the letter "A" because expectMatches reads only the first character:
        // "10" would be taken for '1', the letter of the first file. Only the first file has a
        // default name; the others start empty.
        rows.push_back({"SORT", 0, keep(std::string("$") + hex[k]), "positional", "text",
                        keep(serial), k < 10 ? keep(std::to_string(k)) : "A", 0,
                        k == 1 ? "unsorted.raw" : "", "any", "-", "yes",
                        keep("Input reflection filename #" + std::to_string(k))});
    }
    // That makes 9 + 32 + 10 = 51 rows. FILTER gets 41 of them beside its 8 in kRows, which is the
    // 49 in kCommands; SORT gets 10 beside its 6, which is 16.
    return rows;
}

std::vector<Row> allRows() {
    // Copies the fixed table and puts the loop rows after it. The copies share the text pointers,
    // which lead to string literals or to the static store in loopRows.
    std::vector<Row> rows(std::begin(kRows), std::end(kRows));
    for (const Row& r : loopRows()) rows.push_back(r);
    return rows;
}

// Turns "/READN*OISE" into "/READNOISE", the whole word. An exact lookup wants it in this form and
// finds nothing for a name that still has its star.
std::string noStar(const std::string& s) {
    std::string r;
    for (char c : s)
        if (c != '*') r += c;
    return r;
}

// Reads the bounds around the two dots and returns false, with lo and hi untouched, when there are
// none. "cmdListOfIntValidator 0..9, fill 1" gives "0" and "9".
bool splitRange(const std::string& s, std::string* lo, std::string* hi) {
    // Looks for two dots side by side, so a decimal point does not split the text: "-9999.9..9999"
    // gives "-9999.9" and "9999".
    const size_t dots = s.find("..");
    if (dots == std::string::npos) return false;
    // Searches backwards from the dots for the space after a validator's name. A plain range has
    // no such space and its lower bound starts at 0.
    const size_t start = s.rfind(' ', dots);
    const size_t b = start == std::string::npos ? 0 : start + 1;
    // The upper bound ends at the comma ahead of "fill", or at the end of the text when nothing
    // follows.
    size_t e = s.find(',', dots);
    if (e == std::string::npos) e = s.size();
    *lo = s.substr(b, dots - b);
    *hi = s.substr(dots + 2, e - dots - 2);
    return true;
}

// Reads the count after "fill ", whose five characters are skipped: "pgmSMAPValidator -8..8, fill
// 8" gives 8. A text without the word gives -1.
int fillOf(const std::string& s) {
    const size_t f = s.find("fill ");
    return f == std::string::npos ? -1 : std::atoi(s.c_str() + f + 5);
}

// Compares one built argument with its row, field by field.
void expectMatches(const CmdCommand& cmd, const Row& r) {
    // Adds the command and the argument to each failure reported below; without it a failed number
    // would not tell which of the many rows it belongs to.
    SCOPED_TRACE(std::string(r.cmd) + " " + r.name);
    // Abbreviations are off, so the row has to be found under its full name and not through a
    // similar one.
    const CmdArgument* a = cmd.findArg(noStar(r.name), false);
    // An ASSERT in a helper leaves the helper only. A missing argument is reported, and the loop
    // in the calling test goes on to the next row.
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->m_item, nullptr);
    const CmdPoolItem& it = *a->m_item;
    const std::string kind = r.kind;
    // Any kind other than the first two is taken for a switch, so a misspelled kind shows up as a
    // wrong m_argtype below.
    const CmdArgType argtype = kind == "positional"  ? cmdArgParameter
                               : kind == "qualifier" ? cmdArgQualifier
                                                     : cmdArgSwitch;
    // Legacy arguments have no serial name. The marker text becomes an empty string here, and the
    // lookup by serial further down is left out for them.
    const bool legacy = std::string(r.serial) == "none (legacy)";
    const std::string serial = legacy ? "" : r.serial;
    const char letter = std::string(r.letter) == "none" ? ' ' : r.letter[0];

    EXPECT_EQ(a->m_name, r.name);
    // The name is held twice, in the argument and in its pool item, and both keep the star. The
    // argument type is held twice as well.
    EXPECT_EQ(it.m_name, r.name);
    EXPECT_EQ(it.m_serial, serial);
    EXPECT_EQ(a->m_argtype, argtype);
    EXPECT_EQ(it.m_argtype, argtype);
    EXPECT_EQ(a->m_prompt, r.prompt);
    EXPECT_EQ(a->m_menuletter, letter);
    EXPECT_EQ(a->m_menuseq, r.seq);
    EXPECT_EQ(a->m_menuid, r.menu);
    EXPECT_EQ(a->m_required, std::string(r.req) == "yes");
    EXPECT_EQ(a->m_legacy, legacy);
    EXPECT_FALSE(a->m_present);
    if (!serial.empty()) {
        // The serial map must lead back to this same object. If two arguments of a command had one
        // serial name, the single entry could point to only one of them and the other would fail
        // here.
        const auto s = cmd.m_ser.find(serial);
        ASSERT_NE(s, cmd.m_ser.end());
        EXPECT_EQ(s->second, a) << "serial shared with another argument";
    }

    const std::string type = r.type;
    const std::string range = r.range;
    std::string lo, hi;
    if (type == "integer") {
        // The type is settled before the static_cast, which checks nothing at run time; going on
        // with the wrong class would read members that are not there.
        ASSERT_EQ(it.getType(), cmdInt);
        const auto& v = static_cast<const CmdPoolInt&>(it);
        ASSERT_TRUE(splitRange(range, &lo, &hi));
        // The current value is compared as well as the default, so this holds only while earlier
        // tests have put their changes back.
        EXPECT_EQ(v.m_value, std::atoi(r.dflt));
        EXPECT_EQ(v.m_default, std::atoi(r.dflt));
        EXPECT_EQ(v.m_lo, std::atoi(lo.c_str()));
        EXPECT_EQ(v.m_hi, std::atoi(hi.c_str()));
        // Integers have no precision: both fields are 0, and the "-" in the row is not parsed.
        EXPECT_EQ(it.m_prec_menu, 0);
        EXPECT_EQ(it.m_prec_serial, 0);
    } else if (type == "real") {
        ASSERT_EQ(it.getType(), cmdReal);
        const auto& v = static_cast<const CmdPoolReal&>(it);
        ASSERT_TRUE(splitRange(range, &lo, &hi));
        // Doubles are compared exactly. That works without a tolerance because the same decimal
        // text, such as 0.01, gives the same nearest double on both sides.
        EXPECT_EQ(v.m_value, std::strtod(r.dflt, nullptr));
        EXPECT_EQ(v.m_default, std::strtod(r.dflt, nullptr));
        EXPECT_EQ(v.m_lo, std::strtod(lo.c_str(), nullptr));
        EXPECT_EQ(v.m_hi, std::strtod(hi.c_str(), nullptr));
        const std::string prec = r.prec;
        // "-5/-6" splits into menu precision -5 and serial precision -6; atoi takes the sign
        // along.
        const size_t slash = prec.find('/');
        ASSERT_NE(slash, std::string::npos);
        EXPECT_EQ(it.m_prec_menu, std::atoi(prec.substr(0, slash).c_str()));
        EXPECT_EQ(it.m_prec_serial, std::atoi(prec.substr(slash + 1).c_str()));
    } else if (type == "text") {
        ASSERT_EQ(it.getType(), cmdText);
        const auto& v = static_cast<const CmdPoolText&>(it);
        EXPECT_EQ(v.m_value, r.dflt);
        EXPECT_EQ(v.m_default, r.dflt);
        // Stays empty when the range is "any", so an argument that takes free text must have an
        // empty m_set.
        std::vector<std::string> want;
        if (range == "\"Y\", \"N\"") {
            want = {"Y", "N"};
        } else if (range == "the operation names") {
            // The names are asked of the filter library and not listed here, so a new operation
            // needs no change in this test as long as the pool takes its set from the same place.
            filtValidOpCodes(&want);
        } else if (range == "the item names") {
            filtValidItemCodes(&want);
        } else {
            // Any other text must be exactly "any". A misspelled range cell therefore fails here
            // and does not pass as free text.
            EXPECT_EQ(range, "any");
        }
        EXPECT_EQ(v.m_set, want);
    } else {
        ASSERT_EQ(type, "validated text");
        ASSERT_EQ(it.getType(), cmdTextCustom);
        const auto& v = static_cast<const CmdPoolTextCustom&>(it);
        EXPECT_EQ(v.m_value, r.dflt);
        EXPECT_EQ(v.m_default, r.dflt);
        // The validator's limits are reached through this untyped pointer, which the branches
        // below cast and read, so a null has to stop the check here.
        ASSERT_NE(v.m_userdata, nullptr);
        const int fill = fillOf(range);
        // Only noted at this point, because the mask and point-group validators have a fill count
        // and no range. The branches that need bounds assert it themselves.
        const bool hasRange = splitRange(range, &lo, &hi);
        // rfind with position 0 can match only at the start of the text, which makes it a test for
        // a prefix.
        if (range.rfind("cmdListOfIntValidator", 0) == 0 ||
            range.rfind("pgmSMAPValidator", 0) == 0) {
            // Only two names get this far, so the first letter tells them apart. Both validators
            // keep their limits in the same CmdListOfIntUserData.
            EXPECT_EQ(v.m_VALIDATOR, range[0] == 'c' ? &cmdListOfIntValidator : &pgmSMAPValidator);
            const auto* u = static_cast<const CmdListOfIntUserData*>(v.m_userdata);
            ASSERT_TRUE(hasRange);
            EXPECT_EQ(u->m_lo, std::atoi(lo.c_str()));
            EXPECT_EQ(u->m_hi, std::atoi(hi.c_str()));
            EXPECT_EQ(u->m_minvals, fill);
        } else if (range.rfind("pgmListOfMasksValidator", 0) == 0) {
            EXPECT_EQ(v.m_VALIDATOR, &pgmListOfMasksValidator);
            EXPECT_EQ(static_cast<const PgmListOfMasksUserData*>(v.m_userdata)->m_minvals, fill);
        } else if (range.rfind("pgmListOfPtGpsValidator", 0) == 0) {
            EXPECT_EQ(v.m_VALIDATOR, &pgmListOfPtGpsValidator);
            EXPECT_EQ(static_cast<const PgmListOfPtGpsUserData*>(v.m_userdata)->m_minvals, fill);
        } else {
            // The last validator left. An unknown name in the range cell stops here, ahead of the
            // cast to a type that would not fit it.
            ASSERT_EQ(range.rfind("pgmListOfLattValidator", 0), 0u) << range;
            EXPECT_EQ(v.m_VALIDATOR, &pgmListOfLattValidator);
            const auto* u = static_cast<const CmdListOfEnumUserData*>(v.m_userdata);
            ASSERT_TRUE(hasRange);
            EXPECT_EQ(u->m_ibase, 0);
            EXPECT_EQ(u->m_lo, std::atoi(lo.c_str()));
            EXPECT_EQ(u->m_hi, std::atoi(hi.c_str()));
            EXPECT_EQ(u->m_minvals, fill);
        }
    }
}

struct CmdRow {
    // Spelled with the star, which sets the shortest word accepted. SORT, STATISTICS and SYSTEM
    // need two letters because they share the first.
    const char* name;
    // The name without its star. It ties the rows of kRows and loopRows to their command and is
    // the word the tests look the command up by.
    const char* noabr;
    // Not derived from the name: STATISTICS has "STAT", "~" has "ZENTA", and a command without
    // arguments has none.
    const char* serial;
    // True for "~" alone, whose three positional arguments are the version text and the numbers of
    // rows and columns.
    bool preamble;
    // Counts the arguments from kRows and loopRows together. CONFIGURE has "$1" and 18 slashed
    // names, which makes 19.
    int nargs;
};

// Compared with the pool by index, so the order matters here, unlike in kRows: alphabetical, with
// "~" at the end.
const CmdRow kCommands[] = {
    {"C*ONFIGURE", "CONFIGURE", "CONFIGURE", false, 19},
    {"E*XIT", "EXIT", "", false, 0},
    {"F*ILTER", "FILTER", "FILTER", false, 49},
    {"G*LOBAL", "GLOBAL", "GLOBAL", false, 23},
    {"H*ELP", "HELP", "", false, 0},
    {"I*NTEGRATE", "INTEGRATE", "INTEGRATE", false, 105},
    {"Q*UIT", "QUIT", "", false, 0},
    {"SO*RT", "SORT", "SORT", false, 16},
    {"ST*ATISTICS", "STATISTICS", "STAT", false, 8},
    {"SY*STEM", "SYSTEM", "", false, 0},
    {"~", "~", "ZENTA", true, 3},
};

TEST(ZentPool, HoldsTheCommandsInCreationOrder) {
    initOnce();
    const Pool& pool = zentPool();
    // The sizes must agree before the loop, which uses one index for both the pool and kCommands
    // and would otherwise run past the shorter of them.
    ASSERT_EQ(pool.size(), std::size(kCommands));
    for (size_t i = 0; i < pool.size(); ++i) {
        SCOPED_TRACE(kCommands[i].name);
        EXPECT_EQ(pool[i]->m_name, kCommands[i].name);
        EXPECT_EQ(pool[i]->m_noabr, kCommands[i].noabr);
        EXPECT_EQ(pool[i]->m_serial, kCommands[i].serial);
        EXPECT_EQ(pool[i]->m_bPreamble, kCommands[i].preamble);
        // Ties nargs to what was really built. The next test counts its rows against the same
        // nargs, and the two together show that no argument lacks a row.
        EXPECT_EQ(static_cast<int>(pool[i]->m_arg.size()), kCommands[i].nargs);
    }
}

TEST(ZentPool, EveryArgumentIsAsItsDefinitionTableGivesIt) {
    initOnce();
    // Built once ahead of the loop; each command then picks its own rows out of the whole list.
    const std::vector<Row> rows = allRows();
    for (const CmdRow& c : kCommands) {
        const CmdCommand* cmd = zentPoolFindCmd(c.noabr);
        // In the test body an ASSERT ends the whole test, so a missing command also stops the
        // check of those after it.
        ASSERT_NE(cmd, nullptr) << c.noabr;
        int n = 0;
        for (const Row& r : rows) {
            // Converting one side to std::string makes this compare the characters; two char
            // pointers would be compared by address.
            if (std::string(r.cmd) != c.noabr) continue;
            // Counted before the comparison, so a row that fails still counts and the total below
            // does not report the same trouble again.
            ++n;
            expectMatches(*cmd, r);
        }
        // every built argument has its row, none more
        EXPECT_EQ(n, c.nargs) << c.noabr;
    }
}

TEST(ZentPool, EachValidatedArgumentHasItsOwnUserData) {
    initOnce();
    // Collects addresses, so two arguments sharing one user-data object would leave the set
    // smaller than n. Sharing would matter because a check can rewrite the user data, and one
    // argument's check would then change what another holds.
    std::set<const void*> seen;
    int n = 0;
    for (const auto& c : zentPool()) {
        for (const auto& kv : c->m_arg) {
            // Only validated text carries user data; the test also makes the cast two lines below
            // valid.
            if (kv.second->m_item->getType() != cmdTextCustom) continue;
            ++n;
            seen.insert(static_cast<const CmdPoolTextCustom*>(kv.second->m_item.get())->m_userdata);
        }
    }
    // The tables give 8 validated arguments for INTEGRATE, 2 each for GLOBAL, FILTER and SORT, and
    // 3 for STATISTICS: 8 + 6 + 3 = 17. A new validated argument raises this number.
    EXPECT_EQ(n, 17);
    EXPECT_EQ(static_cast<int>(seen.size()), n);
}

TEST(ZentPool, FindsCommandsByAbbreviation) {
    initOnce();
    struct Case {
        const char* word;
        const char* want;  // null: nothing
    };
    // Case is ignored. A word must reach the star and then follow the name: "S" is too short for
    // any of its three commands, "STATS" leaves STATISTICS at its fifth letter, and "INTEGRATEX"
    // runs on past the end. An empty word finds nothing.
    const Case kCases[] = {
        {"st", "STATISTICS"},
        {"STAT", "STATISTICS"},
        {"statistics", "STATISTICS"},
        {"S", nullptr},
        {"STATS", nullptr},
        {"INTEGRATEX", nullptr},
        {"i", "INTEGRATE"},
        {"integrate", "INTEGRATE"},
        {"so", "SORT"},
        {"sy", "SYSTEM"},
        {"C", "CONFIGURE"},
        {"e", "EXIT"},
        {"q", "QUIT"},
        {"h", "HELP"},
        {"g", "GLOBAL"},
        {"f", "FILTER"},
        {"~", "~"},
        {"", nullptr},
        {"~~", nullptr},
        {"X", nullptr},
    };
    for (const Case& c : kCases) {
        const CmdCommand* cmd = zentPoolFindCmd(c.word);
        // A null want means the lookup must answer with a null pointer; an unknown word is no
        // error at this level.
        if (!c.want) {
            EXPECT_EQ(cmd, nullptr) << c.word;
        } else {
            ASSERT_NE(cmd, nullptr) << c.word;
            EXPECT_EQ(cmd->m_noabr, c.want) << c.word;
        }
    }
}

TEST(ZentPool, FindsArgumentsByAbbreviationAsEachCommandAllows) {
    initOnce();
    struct Case {
        const char* cmd;
        const char* word;
        // When false, only the whole name without its star is accepted, though still in any case:
        // "/append" finds "/AP*PEND".
        bool abbr;
        const char* want;  // full name with "*", or null
    };
    // The near misses matter most. "/READ" is a whole name and must not be taken as a short form
    // of "/READN*OISE"; "/WID" is too short for both "/WIDE" and "/WIDT*H"; "/Z" reaches neither
    // "/ZW" nor "/ZS*IZE". How short a word may be depends on the command: "/L" is enough for
    // SORT, while STATISTICS has "/LA*TTICE" and "/LI*STFILE" and finds nothing. An unknown
    // command gives null as well.
    const Case kCases[] = {
        {"CONFIGURE", "/READ", true, "/READ"},
        {"CONFIGURE", "/READN", true, "/READN*OISE"},
        {"CONFIGURE", "/readnoise", true, "/READN*OISE"},
        {"INTEGRATE", "/WIDE", true, "/WIDE"},
        {"INTEGRATE", "/WIDT", true, "/WIDT*H"},
        {"INTEGRATE", "/WID", true, nullptr},
        {"INTEGRATE", "/ZW", true, "/ZW"},
        {"INTEGRATE", "/Z", true, nullptr},
        {"INTEGRATE", "/append", false, "/AP*PEND"},
        {"INTEGRATE", "/AP*PEND", false, nullptr},
        {"INTEGRATE", "/NOSUCH", true, nullptr},
        {"STATISTICS", "/L", true, nullptr},
        {"STATISTICS", "/P", true, nullptr},
        {"SORT", "/L", true, "/L*ISTFILE"},
        {"SORT", "/P", true, "/P*OINTGROUP"},
        {"SORT", "$A", true, "$A"},
        {"GLOBAL", "/K", true, "/K*2"},
        {"GLOBAL", "/L", true, nullptr},
        {"GLOBAL", "/L2", true, "/L2"},
        {"FILTER", "/OP", true, nullptr},
        {"FILTER", "/OP2", true, "/OP2"},
        {"NOSUCH", "/OP2", true, nullptr},
    };
    for (const Case& c : kCases) {
        const CmdArgument* a = zentPoolFindArg(c.cmd, c.word, c.abbr);
        if (!c.want) {
            EXPECT_EQ(a, nullptr) << c.cmd << " " << c.word;
        } else {
            ASSERT_NE(a, nullptr) << c.cmd << " " << c.word;
            EXPECT_EQ(a->m_name, c.want) << c.cmd << " " << c.word;
        }
    }
    // Each command has its own arguments, so one name can mean two things: "$A" is the tenth input
    // file for SORT and the last matrix element for FILTER.
    EXPECT_EQ(zentPoolFindArg("SORT", "$A", false)->m_item->m_serial, "SORTIN10");
    EXPECT_EQ(zentPoolFindArg("FILTER", "$A", false)->m_item->m_serial, "HKLXFORM9");
}

TEST(ZentPool, FindsMenuLettersAndCountsThem) {
    initOnce();
    int n = -1;
    // The numbers are the menu and the sequence within the letter. Sequence 6 of letter H in menu
    // 1 is the frame width; the letter is given in lower case and still matches.
    const CmdArgument* a = zentPoolFindMenuLetter("INTEGRATE", 'h', 1, 6, &n);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_name, "/WIDT*H");
    EXPECT_EQ(n, 8);  // the eight frame-header overrides
    // The command may be abbreviated here. Letter S in menu 0 has the three spot sizes with the
    // sequences 0 to 2; the S of menu 1, "/NORES*IZE", is not in the count.
    a = zentPoolFindMenuLetter("I", 's', 0, 2, &n);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->m_name, "/ZS*IZE");
    EXPECT_EQ(n, 3);
    // A known command without such a letter gives null and a count of 0.
    EXPECT_EQ(zentPoolFindMenuLetter("CONFIGURE", '?', 0, 0, &n), nullptr);
    EXPECT_EQ(n, 0);
    // An unknown command leaves the count as it was, which only a start value other than 0 can
    // show. A caller that may pass an unknown command has to set the count beforehand.
    n = 42;
    EXPECT_EQ(zentPoolFindMenuLetter("NOSUCH", 'S', 0, 0, &n), nullptr);
    EXPECT_EQ(n, 42);
}

// Runs f and turns a raised XCErr into its message and code, so a test can check both without a
// try block of its own. A code of 0 with an empty text means that nothing was raised. Exceptions
// of other types pass through and fail the test.
std::string messageOf(const std::function<void()>& f, int* code) {
    try {
        f();
    } catch (const xrayc::XCErr& e) {
        *code = e.get();
        std::string s;
        e.get(&s);
        return s;
    }
    *code = 0;
    return "";
}

TEST(ZentPool, TypedAccessReadsAndWritesValues) {
    initOnce();
    int i = 0;
    double d = 0;
    std::string s;
    EXPECT_TRUE(zentPoolGetInt("CONFIGURE", "/DETECTOR", &i, false));
    EXPECT_EQ(i, 2);
    // The last argument allows the abbreviation "/AIR" for "/A*IRMU". A short command name does
    // not depend on it, as a later case with "G" and false shows.
    EXPECT_TRUE(zentPoolGetReal("C", "/AIR", &d, true));
    EXPECT_EQ(d, 0.01);
    EXPECT_TRUE(zentPoolGetString("~", "$1", &s, false));
    EXPECT_EQ(s, "ZENTA V8");
    EXPECT_TRUE(zentPoolGetString("INTEGRATE", "/STRONG", &s, false));
    EXPECT_EQ(s, "10.000");  // the stored form: serial precision 3

    // a switch is set from an integer as Y or N and read back as 1 or 0
    EXPECT_TRUE(zentPoolSetInt("INTEGRATE", "/WIDE", 5, false));
    EXPECT_TRUE(zentPoolGetString("INTEGRATE", "/WIDE", &s, false));
    EXPECT_EQ(s, "Y");
    EXPECT_TRUE(zentPoolGetInt("INTEGRATE", "/WIDE", &i, false));
    EXPECT_EQ(i, 1);
    // Besides checking the zero, this puts "/WIDE" back to N, its default.
    EXPECT_TRUE(zentPoolSetInt("INTEGRATE", "/WIDE", 0, false));
    EXPECT_TRUE(zentPoolGetInt("INTEGRATE", "/WIDE", &i, false));
    EXPECT_EQ(i, 0);

    // Written under the short name and read back under the full one, which shows that both lead to
    // the same item.
    EXPECT_TRUE(zentPoolSetReal("GLOBAL", "/W", 0.5, true));
    EXPECT_TRUE(zentPoolGetReal("GLOBAL", "/WIDTH", &d, false));
    EXPECT_EQ(d, 0.5);
    // Puts the default back, this time as text, which the real argument converts. The table test
    // expects 0.3 here if it runs later.
    EXPECT_TRUE(zentPoolSetString("GLOBAL", "/WIDTH", "0.3", false));
    EXPECT_TRUE(zentPoolSetInt("GLOBAL", "/CY", 30, true));
    EXPECT_TRUE(zentPoolGetInt("GLOBAL", "/CYCLIM", &i, false));
    EXPECT_EQ(i, 30);
    // Likewise restores the default of 25.
    EXPECT_TRUE(zentPoolSetString("GLOBAL", "/CYCLIM", "25", false));

    // a value the argument refuses is reported and leaves the value
    int code = 0;
    // 12000 lies above the upper limit of 9999. The message names the argument, its serial, the
    // refused text and the limits, so it can be shown as it is.
    const std::string m =
        messageOf([] { zentPoolSetInt("INTEGRATE", "/BATCH", 12000, false); }, &code);
    EXPECT_EQ(code, 2033 * 65536 + 1);
    EXPECT_NE(m.find("Bad parameter-pool item=value: /BATCH [IBATNO]=\"12000\": value must be "
                     "between -999 and 9999"),
              std::string::npos)
        << m;
    // The refusal must come before anything is stored: the value is still the default, 1.
    EXPECT_TRUE(zentPoolGetInt("INTEGRATE", "/BATCH", &i, false));
    EXPECT_EQ(i, 1);
}

TEST(ZentPool, WrongTypeAndMissingItemsAreReported) {
    initOnce();
    int code = 0;
    // The start values differ from what a cleared result would be, so the checks after the loop
    // can tell a cleared variable from one left alone.
    double d = 7;
    int i = 7;
    std::string s = "x";
    struct Case {
        // The lambdas are only stored when the table is built and run later in the loop. Those
        // that read a value capture d, i and s by reference, so their effect remains after the
        // loop.
        std::function<void()> call;
        int code;
        const char* message;
    };
    // In family 2031 the number 2 is a wrong type and 1 a missing item. The message repeats the
    // names as the caller gave them, "G" and not "GLOBAL". The type word differs between the two
    // directions for a real: "(double)" when writing and "(real)" when reading. "S" fits no
    // command, so it counts as missing.
    const Case kCases[] = {
        {[] { zentPoolSetReal("GLOBAL", "/CYCLIM", 2.0, false); }, 2031 * 65536 + 2,
         "Attempt to access pool item as wrong type: (double)GLOBAL /CYCLIM"},
        {[&] { zentPoolGetReal("G", "/CYCLIM", &d, false); }, 2031 * 65536 + 2,
         "Attempt to access pool item as wrong type: (real)G /CYCLIM"},
        {[] { zentPoolSetInt("INTEGRATE", "/TITLE", 2, false); }, 2031 * 65536 + 2,
         "Attempt to access pool item as wrong type: (int)INTEGRATE /TITLE"},
        {[&] { zentPoolGetInt("INTEGRATE", "/NOSUCH", &i, false); }, 2031 * 65536 + 1,
         "Attempt to access non-existent pool item: INTEGRATE /NOSUCH"},
        {[&] { zentPoolGetString("NOSUCH", "/X", &s, true); }, 2031 * 65536 + 1,
         "Attempt to access non-existent pool item: NOSUCH /X"},
        {[] { zentPoolSetString("S", "/T", "x", true); }, 2031 * 65536 + 1,
         "Attempt to access non-existent pool item: S /T"},
    };
    for (const Case& c : kCases) {
        const std::string m = messageOf(c.call, &code);
        EXPECT_EQ(code, c.code) << c.message;
        EXPECT_NE(m.find(std::string("POOL:")), std::string::npos) << m;
        // Compares what comes after the first space, which leaves the lead-in free apart from the
        // "POOL:" checked above. A message without a space would be compared whole, since npos + 1
        // wraps round to 0.
        EXPECT_EQ(m.substr(m.find(' ') + 1), c.message);
    }
    EXPECT_EQ(d, 0.0);  // a wrong-type real read clears the result
    EXPECT_EQ(i, 0);    // a missing item clears the result
    EXPECT_EQ(s, "");

    // Set again because the missing-item case has cleared it; the next check needs a value that a
    // clearing read would change.
    i = 7;
    messageOf([&] { zentPoolGetInt("INTEGRATE", "/TITLE", &i, false); }, &code);
    EXPECT_EQ(code, 2031 * 65536 + 2);
    EXPECT_EQ(i, 7);  // a wrong-type integer read leaves the result
    // The failed reads must not have added the item they asked for.
    EXPECT_EQ(zentPoolFindArg("INTEGRATE", "/NOSUCH", false), nullptr);
}

TEST(ZentPool, ListArgumentsValidateThroughTheirParsers) {
    initOnce();
    struct Case {
        const char* cmd;
        const char* arg;
        const char* value;
        bool ok;
        // Null for a value that must be refused; the argument is then expected to keep its earlier
        // text.
        const char* stored;  // the value kept after a good set
    };
    // What is kept can differ from what was given. "p ro 4" becomes "P,Ro,4": letters take their
    // proper case, commas replace the blanks and the digit stays a digit. "inc" is filled out to
    // "INCLUDE", while the SMAP list stays as typed. Limits belong to the argument and not to the
    // validator: lattice 8 passes for INTEGRATE, whose range is 0..8, and fails for STATISTICS
    // with 0..7. Its letter X, listed as 8 in the INTEGRATE prompt, fails there too.
    const Case kCases[] = {
        {"INTEGRATE", "/K2", "9", true, "9"},
        {"INTEGRATE", "/K2", "10", false, nullptr},
        {"INTEGRATE", "/SMAP", "$KRP", true, "$KRP"},
        {"INTEGRATE", "/SMAP", "1 1 2 -2", true, "1 1 2 -2"},
        {"INTEGRATE", "/SMAP", "9", false, nullptr},
        {"INTEGRATE", "/LATTICE", "p ro 4", true, "P,Ro,4"},
        {"INTEGRATE", "/LATTICE", "8", true, "8"},
        {"STATISTICS", "/LATTICE", "8", false, nullptr},
        {"STATISTICS", "/LATTICE", "X", false, nullptr},
        {"INTEGRATE", "/POINTGROUP", "mmm,,4/m", true, "mmm,,4/m"},
        {"INTEGRATE", "/POINTGROUP", "mmm nosuch", false, nullptr},
        {"INTEGRATE", "/L1", "XY,S2H3", true, "XY,S2H3"},
        {"INTEGRATE", "/L1", "S9", false, nullptr},
        {"FILTER", "/OP2", "inc", true, "INCLUDE"},
        {"FILTER", "/OP2", "bogus", false, nullptr},
        {"FILTER", "/ITEM2", "e", false, nullptr},
        {"FILTER", "/ITEM2", "ex", true, "EX"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.arg + "=" + c.value);
        CmdArgument* a = zentPoolFindArg(c.cmd, c.arg, false);
        ASSERT_NE(a, nullptr);
        // Serves two ends: a refused value must leave exactly this text, and the last line of the
        // loop puts it back.
        std::string before;
        a->m_item->valueAsString(&before, false);
        int code = 0;
        // Only the code matters here, so the returned message is dropped. A good value leaves the
        // code at 0.
        messageOf([&] { a->m_item->setValueFromString(c.value); }, &code);
        std::string after;
        a->m_item->valueAsString(&after, false);
        if (c.ok) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(after, c.stored);
        } else {
            // Refusals by a list validator carry the same code as a number out of its range, 2033
            // * 65536 + 1 = 133234689.
            EXPECT_EQ(code, 2033 * 65536 + 1);
            EXPECT_EQ(after, before);
        }
        // Runs after good and refused values alike, because the checks above are EXPECTs and do
        // not leave the loop. The later tests therefore find the defaults in place.
        a->m_item->setValueFromString(before);
    }
}

TEST(ZentPool, SaysItsDefaultsThroughTheStoredForm) {
    initOnce();
    struct Case {
        const char* cmd;
        const char* arg;
        // The exact text expected, trailing zeros included. It is compared as a string, so a
        // change of precision shows even when the number stays the same.
        const char* text;
    };
    // reals are written with their serial precision, scientific below menu precision 1;
    // a negative precision means six digits
    const Case kCases[] = {
        {"FILTER", "/MIN1", "1.500000e+01"},
        {"FILTER", "/MAX2", "0.000000e+00"},
        {"GLOBAL", "/SVD", "1.000000e-06"},
        {"INTEGRATE", "/GSVD", "1.000000e-06"},
        {"INTEGRATE", "/LSVD", "5.000000e-05"},
        {"CONFIGURE", "/AIRMU", "0.01000"},
        {"FILTER", "$A", "1.0000"},
        {"FILTER", "$2", "1.0000"},
        {"FILTER", "$3", "0.0000"},
        {"INTEGRATE", "/BGSIG", "1.000"},
    };
    // For "/MIN1" the precisions are -5/-7: the menu one is below 1, so the form is scientific,
    // and the negative serial one means six digits, hence 15 as "1.500000e+01". "/AIRMU" has 4/5
    // and comes out with five decimals, "0.01000". For "/BGSIG" with 4/3 it is the serial 3 that
    // counts, giving "1.000".
    for (const Case& c : kCases) {
        std::string s;
        zentPoolGetString(c.cmd, c.arg, &s, false);
        EXPECT_EQ(s, c.text) << c.cmd << " " << c.arg;
    }
}

// Every command's arguments as text, in pool order: what a fresh pool is compared by.
std::vector<std::string> poolText() {
    // Each entry joins the command, the key of the argument and its current value. Two such lists
    // are equal only if the commands, the arguments, their order and all the values agree.
    std::vector<std::string> v;
    for (const auto& c : zentPool())
        for (const auto& kv : c->m_arg)
            v.push_back(c->m_noabr + " " + kv.first + "=" + c->getArgAsString(kv.first, false));
    return v;
}

TEST(ZentPool, ASecondInitAfterUseStartsAsTheFirstAndTermEmptiesIt) {
    initOnce();
    // The yardstick for the rest of the test. A new initialisation brings back the defaults, so
    // the earlier tests must have restored theirs for the comparison below to hold.
    const std::vector<std::string> first = poolText();
    const size_t n = zentPool().size();
    // values a run set, and a validated list whose user data the last check rewrote
    zentPoolSetInt("INTEGRATE", "/BATCH", 77, false);
    zentPoolSetString("INTEGRATE", "/LATTICE", "I", false);
    zentPoolSetReal("CONFIGURE", "/AIRMU", 0.5, false);
    // Makes sure the changes show in the text; otherwise the equality after the second
    // initialisation would prove nothing.
    ASSERT_NE(poolText(), first);

    // Called on a pool that is still full, without zentPoolTerm in between: the values must return
    // to their defaults while the number of commands stays the same.
    zentPoolInit();
    EXPECT_EQ(zentPool().size(), n) << "the commands are built once, not appended";
    EXPECT_EQ(poolText(), first);

    zentPoolTerm();
    EXPECT_TRUE(zentPool().empty());
    // A lookup in an empty pool must simply find nothing.
    EXPECT_EQ(zentPoolFindCmd("INTEGRATE"), nullptr);
    // Shows that the pool can be built again after it was emptied. It also leaves a filled pool
    // for any test that runs later, which initOnce would no longer provide.
    zentPoolInit();
    EXPECT_EQ(poolText(), first);
}

}  // namespace
