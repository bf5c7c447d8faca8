/*
 * Brings the integration engine to the state a run's start would leave, working from a generated
 * plan, and then lets a caller step its frame queue or predict single spots. genSetUpEngine comes
 * first: it registers the sample and builds the engine, the partiality model, the spot sampling
 * and the background, which live in process-wide objects. genCentreQueueOn and genPredictSpot work
 * on those objects, so setting up for another run changes what they use.
 */
#include "tools/zenta_engine.h"

#include <cmath>
#include <memory>
#include <vector>

#include "crystal/hkl_lib.h"
#include "engine/ints_lib.h"
#include "framebg/bgf_lib.h"
#include "framebg/frq_lib.h"
#include "geometry/sang_lib.h"
#include "profiles/xformlib.h"
#include "shell/cfgcmd.h"
#include "shell/zentpool.h"
#include "xrayc/frm_lib.h"

void genInitSample(const GenPlan& plan, SampCompound* samp, int lattice) {
    // The same conversion as in genPlan. It reads the pixels per cm held process-wide, so the
    // plan's settings must still be in force.
    const double dpix = xrayc::frmReducedToPix(xrayc::frmDCmToPix(static_cast<float>(plan.distCm)));
    const double beam[2] = {plan.beamX, plan.beamY};
    const int ncomp = plan.opt.twin ? 2 : 1;
    std::vector<double> ort;
    // Nine matrix elements per component, one component after the other; the offset arrays below
    // likewise hold 6, 4 and 3 values for each.
    for (int c = 0; c < ncomp; ++c) ort.insert(ort.end(), plan.ort[c], plan.ort[c] + 9);
    const std::vector<double> det(6 * ncomp, 0.0), zeros(4 * ncomp, 0.0), tr(3 * ncomp, 0.0);
    const std::vector<int> imap(ncomp, 1);
    const int latt[1] = {lattice}, pg[1] = {1}, crysys[1] = {5}, mask[1] = {0};
    samp->init(ncomp, dpix, 0.71073, 0.70930, 0.71359, 2.0, beam, ort.data(), det.data(),
               zeros.data(), tr.data(), imap.data(), latt, pg, crysys, mask, nullptr, nullptr);
}

void genSetUpEngine(const GenOptions& opt, const GenPlan& plan, int half, float zsize, float bg,
                    SampCompound* sampOut, PhysChar* phys, IntInOpt* in) {
    xformSetBoxFactorSource(intsGetBoxFactor);
    intsSetBoxFactor(0.0, 1.0);
    SampCompound& samp = *sampOut;
    // The sample must be filled before it is registered, and before genNominalSpot reads its
    // distance.
    genInitSample(plan, &samp);
    HKLs::hklSetSampCompound(samp);
    phys->m_fPixPerCm = static_cast<float>(opt.pixPerCm);
    phys->setUpMosaic(1, 1, opt.size, opt.size, nullptr, nullptr);
    xrayc::FrmQVarClass::frmQVarInit(1);

    intConstruct(opt.size, opt.size, half, opt.frames, 4, 4, 4, 1, 0.02f, false);
    intModels()->zInitPartiality(zsize, 100000, opt.width);
    const SangAngles s0{0, 0, 0, 0, false, {0, 0, 0, 0}};
    xrayc::FVector axis(3, 0), size(3, 0);
    genNominalSpot(samp, zsize, &axis, &size);
    in->nFrames = opt.frames;
    in->iRun = 1;
    intSetupSpotProfileParams(true, opt.size, opt.size, size, axis, s0, *in, *phys, &samp,
                              static_cast<float>(opt.width), &intXSpot(), nullptr);
    // the run's nominal transform with the final sampling, as the run's start makes it
    Xforms nominal;
    float zw = 0;
    intComputeNominalProfileTransform(true, opt.size, opt.size, axis, s0, *in, *phys, intXSpot(),
                                      xrayc::FVector(3, 0, 0.0f, 0.0f, 0.0f),
                                      static_cast<float>(opt.width), samp.sc_ori(0, 0), &nominal,
                                      &zw);

    auto frame = std::make_unique<xrayc::XCFrame<unsigned int>>("BG", opt.size, opt.size);
    // The frame holds counts times 256, so a background of 10 is stored as 2560. The cast cuts off
    // what is left below 1/256 of a count, and bg must not be negative.
    frame->set(static_cast<unsigned int>(bg * 256));
    // The background object takes ownership; frame is empty after this line.
    bgfFrame()->setFrame(std::move(frame));
    bgfFrame()->setVarScale(1.0f / 16);
}

// These entries repeat the constants that genPlan prints into its configure text, so a change
// there has to be made here too. The pixels per cm come from the process-wide setting, not from
// the plan, so this plan must be the last one made.
void genConfigureLike(const GenPlan& plan) {
    zentPoolSetInt("CONFIGURE", "/DETECTOR", plan.opt.ccd ? xrayc::FRM_TRELMCCD : xrayc::FRM_MIRAL,
                   false);
    zentPoolSetReal("CONFIGURE", "/PIXPERCM", xrayc::frmGetPixelsPerCm(), false);
    zentPoolSetReal("CONFIGURE", "/CMTOGRID", 0.0, false);
    zentPoolSetReal("CONFIGURE", "/AIRMU", 0.0, false);
    zentPoolSetReal("CONFIGURE", "/FACETRN", 1.0, false);
    zentPoolSetReal("CONFIGURE", "/PHOSPHOR_ABS", 1.0, false);
    zentPoolSetReal("CONFIGURE", "/VERTICAL_TILT", 0.0, false);
    zentPoolSetReal("CONFIGURE", "/READNOISE", plan.readNoiseE, false);
    zentPoolSetReal("CONFIGURE", "/EPERADU", plan.ePerADU, false);
    zentPoolSetReal("CONFIGURE", "/EPERPHOTON", plan.ePerPhoton, false);
    zentPoolSetInt("CONFIGURE", "/BIAS", plan.bias, false);
    zentPoolSetInt("CONFIGURE", "/FULLSCALE", 1000000, false);
    zentPoolSetInt("CONFIGURE", "/XMOSAIC", 1, false);
    zentPoolSetInt("CONFIGURE", "/YMOSAIC", 1, false);
    cfgcmdResetMosaic();
}

void genNominalSpot(const SampCompound& samp, float zsize, xrayc::FVector* axis,
                    xrayc::FVector* size) {
    const SangAngles s0{0, 0, 0, 0, false, {0, 0, 0, 0}};
    xrayc::XCVector<double> a(3, 0);
    sangComputeRotationAxis(s0, &a);
    for (int i = 0; i < 3; ++i) axis->az(i) = static_cast<float>(a.az(i));
    // The angle one pixel covers at the detector's distance: at 1000 pixels it is 0.0573 degrees,
    // and the six-fold size is 0.344.
    const double pixDeg =
        2 * std::atan(0.5 / samp.sc_ori(0, 0).m_d_pix) * 180 / 3.14159265358979323846;
    size->az(0) = size->az(1) = static_cast<float>(6 * pixDeg);
    size->az(2) = zsize;
}

void genRunOptions(const GenOptions& opt, IntInOpt* in, IntLsOpt* ls) {
    in->nFrames = opt.frames;
    // The engine's run is number 1 whatever opt.run says; opt.run goes into file names and
    // headers.
    in->iRun = 1;
    in->iTrueRun = 1;
    in->bAlpha12 = true;
    in->fStrongThresh = 10.0f;
    in->fIOvSMin = -1e30f;
    in->fMachineErr = 0.0f;
    in->fEsdScale = 1.0f;
    in->fMaxMissing = 0.5f;
    in->iLsMod = 1;
    in->fTwinBoxRatio = 1.0f;
    in->fTwinSeparation = 0.95f;
    in->fTwinMinComVol = 0.3f;
    ls->bLS = true;
    ls->fRes = 100.0f;
    ls->fSigmas = 1e30f;
    ls->fWt = 1.0f;
}

// Ten frames of 0.5 degrees start at -2.5 by default, so zFrames = 3.5, the middle of the fourth
// frame, gives -0.75.
double genOmegaAt(const GenOptions& opt, double zFrames) {
    return genOmegaStart(opt) + zFrames * opt.width;
}

// Frames are added until the current one carries the wanted name, so opt must give the same folder
// and name the queue was started with. The queue is stepped forward and not rewound, so ask for
// frames in rising order. The guard ends the search after twice the run's length.
bool genCentreQueueOn(const GenOptions& opt, int c) {
    FrameQueue* q = intQueue();
    if (q->qsize() == 0 && q->startQueue(genFrameName(opt, 0), "", 0.0, false) != 0) return false;
    const std::string want = genFrameName(opt, c);
    for (int guard = 0; guard < 2 * opt.frames && *q->ppathname(0) != want; ++guard)
        if (q->addFrame("", "", 0.0, true, false, 99, false) != 0) return false;
    return *q->ppathname(0) == want;
}

bool genPredictSpot(const GenPlan& plan, const Orientation& ori, const GenSpot& g, int c,
                    GenPredicted* out) {
    const double* ub = plan.ort[0];
    // The matrix is stored by columns, so this is h a* + k b* + l c* for the first component.
    for (int r = 0; r < 3; ++r) out->v.az(r) = ub[r] * g.h + ub[r + 3] * g.k + ub[r + 6] * g.l;
    const GenOptions& o = plan.opt;
    // Frame c covers c to c + 1 frame widths, so its middle is at c + 0.5.
    const SangAngles sa{o.swing, genOmegaAt(o, c + 0.5), o.phi, o.chi, false, {0, 0, 0, 0}};
    CoordXYGeo geo;
    // On failure out is already partly overwritten, with v at least, and must not be used.
    if (intsPredictSpot(out->v, &ori, sa, true, &out->dlambda, &geo, &out->raw, &out->rot) != 0)
        return false;
    // Needs the position, scan angle and wavelength shift that the prediction has just stored in
    // out.
    out->xf.computeProfileTransform(out->v, out->raw, out->rot, sa, plan.opt.width, intXSpot(),
                                    out->dlambda, ori, false);
    return true;
}
