// A synthetic rotation run with known truth: an orthorhombic crystal turned about omega at
// fixed chi and phi in front of a flat detector at a fixed swing, its spots placed by the
// program's own prediction and scaled by the program's own corrections, written as native
// frames with a parameter file, a truth table and the CONFIGURE line of its detector. The
// same options and seed give the same bytes, so the frames need never be stored.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "xrayc/img_lib.h"

struct GenOptions {
    std::string dir = ".";      // output folder
    std::string name = "demo";  // base of every file name
    int run = 1;
    int seed = 1;
    int size = 512;           // rows = columns, 512 to 4096 in steps of 512
    int frames = 60;          // frames of the sweep
    double width = 0.5;       // degrees per frame
    double omegaStart = NAN;  // degrees at the start of the first frame; NaN: centred on 0
    // exposure per frame; NaN: a degree a minute, the rate the program scales intensities
    // to, so that they come out as the truth's whatever the frame width
    double seconds = NAN;
    double cellScale = 1.0;  // the cell grows by this factor: more spots
    bool noise = true;       // false: every pixel is its expected value, rounded
    bool ccd = false;        // a CCD with baseline, gain and read noise instead of a counter
    bool twin = false;       // a second component, turned by a 2-fold
    // a spot's spread across its ray, as pixels at the beam centre (0.5 to 4)
    double spotSigma = 1.0;
    double brightness = 1.0;             // every reflection's intensity times this
    double cell[3] = {8.5, 10.2, 12.7};  // Angstrom, orthorhombic, before cellScale
    double swing = 0.0;                  // detector 2-theta, degrees
    double chi = 0.0;                    // degrees, fixed through the scan
    double phi = 0.0;                    // degrees, fixed through the scan
    double distCm = 3.5;
    double pixPerCm = 81.92;   // per 512 pixels
    double mosaic = 0.2;       // degrees, the crystal's spread along the scan
    double background = 20.0;  // expected counts a pixel
    // corrected intensities are log-uniform in imin .. imax
    double imin = 1e2, imax = 1e5;
    double dmin = 1.0;        // Angstrom
    bool singleWave = false;  // one wavelength instead of the K-alpha doublet
    // the frames' headers carry another scan (a phi scan from 0 at zero angles), and the true
    // one is written beside the run as INTEGRATE's header overrides
    bool overrides = false;
    double beamOff[2] = {0.6, -0.4};  // the parameter file's beam error, pixels
};

// One reflection as it appears on the frames: both wavelengths together.
struct GenSpot {
    int comp;  // 1, or 2 for the twin
    int h, k, l;
    double x, y;    // raw pixels, pixel centres at whole numbers
    double z;       // frame widths from the start of the first frame
    double d;       // Angstrom
    double itrue;   // corrected intensity
    double lpaf;    // the program's correction at the spot: raw counts = itrue / lpaf
    double sigmaZ;  // spread along the scan, frame widths
};

// Everything of a run but its pixels: the truth, the geometry and the files' texts.
struct GenPlan {
    GenOptions opt;
    std::vector<GenSpot> spots;
    // One Gaussian per spot and wavelength, drawn out to kReach spreads: raw position, scan
    // centre (frame widths) and spread, counts; across the detector its inverse covariance,
    // and at each pixel a crossing that moves by kx, ky frames a pixel, spread sz.
    struct Blob {
        static constexpr double kReach = 6.0;
        double x = 0, y = 0, z = 0, sigmaZ = 0, counts = 0;
        double ixx = 0, ixy = 0, iyy = 0, norm = 0;
        double kx = 0, ky = 0, sz = 0;
        int rx = 0, ry = 0;  // half reach, pixels
        // The share of the spot's counts on pixel (px, py) over the whole scan, before norm.
        double weight(int px, int py) const {
            const double dx = px - x, dy = py - y;
            const double q = ixx * dx * dx + 2 * ixy * dx * dy + iyy * dy * dy;
            return q > kReach * kReach ? 0.0 : std::exp(-0.5 * q);
        }
    };
    std::vector<Blob> blobs;
    double beamX = 0, beamY = 0;  // the true beam centre, raw pixels
    double distCm = 0;
    double ort[2][9] = {};  // UB of each component, column by column
    double cell[6] = {};
    float background = 20.0f;
    int bias = 0;                // baseline per read-out, counts
    double gain = 1.0;           // counts per photon
    double readNoiseCounts = 0;  // read noise, counts
    float readNoiseE = 0.2f;     // the detector constants as CONFIGURE states them
    float ePerADU = 1.0f;
    float ePerPhoton = 1.0f;
    std::string configure;  // the CONFIGURE line of the detector
};

// The geometry and the truth of a run; no file is written. Sets the process-wide frame,
// coordinate and detector settings to the run's.
GenPlan genPlan(const GenOptions& opt);
// The pixels of frame i (0-based) into frame, with its header; the noise continues the
// random stream, so frames must be made in order after genStartNoise.
void genRenderFrame(const GenPlan& plan, int i, xrayc::XCFrame<unsigned int>* frame);
void genStartNoise(const GenPlan& plan);
// Writes one frame under its series name; the name written.
std::string genWriteFrame(const GenPlan& plan, int i, xrayc::XCFrame<unsigned int>* frame);
// The parameter file, the truth table and the CONFIGURE command file.
void genWriteSideFiles(const GenPlan& plan);
// The whole run: plan, frames, side files.
GenPlan genRun(const GenOptions& opt);

std::string genFrameName(const GenOptions& opt, int i);
std::string genKrpName(const GenOptions& opt);
std::string genTruthName(const GenOptions& opt);
// The truth as a reflection file (long form): I_true with its counting error.
std::string genTruthReflName(const GenOptions& opt);
std::string genConfigureName(const GenOptions& opt);
// INTEGRATE's qualifiers that give the true scan where the headers carry another.
std::string genOverridesName(const GenOptions& opt);
std::string genOverrides(const GenOptions& opt);
// Omega at the start of the first frame, degrees.
double genOmegaStart(const GenOptions& opt);
// The exposure of a frame, seconds.
double genSeconds(const GenOptions& opt);
// Reads back a truth table written by genWriteSideFiles.
std::vector<GenSpot> genReadTruth(const std::string& file);
