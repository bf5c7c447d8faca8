// The running orientation update. The module's state is the one UpdState below, written
// only by this file's three functions (updInit restarts one component's sums).
#include "engine/upd_lib.h"

#include <algorithm>
#include <cmath>

#include "geometry/coordlib.h"
#include "geometry/geo_lib.h"
#include "geometry/ori_lib.h"
#include "xrayc/fp_lib.h"
#include "xrayc/frm_lib.h"
#include "xrayc/mat_lib.h"
#include "xrayc/svd_lib.h"

namespace {

constexpr int kPar = 9;
constexpr int kDetPar = 6;
constexpr int mDetParMask = 63;  // refinement-mask bits of the six detector parameters
constexpr double kAngleStep = 0.16;
// Finite-difference steps: beam x, beam y, distance, pitch, roll, yaw, then the three angles.
const double finc[kPar] = {0.1, 0.1, 0.25, 0.16, 0.16, 0.5, kAngleStep, kAngleStep, kAngleStep};

// Work storage of one spot, kept so that adding a spot allocates nothing.
struct Work {
    xrayc::DVector h{3, 0};
    xrayc::DVector v{3, 0};
    xrayc::DVector ang{3, 0};
    xrayc::DMatrix u{3, 3, 0, 0};
    xrayc::DMatrix ub{3, 3, 0, 0};
    Orientation local;
};

// The running update's sums and weights, per component.
struct UpdState {
    bool mbFirst = true;  // the per-component storage is sized by the first updInit
    float mW = 0.0f;
    float mWZ = 0.0f;
    xrayc::DVector mEuler[SAMP_MAXSAMPCOMP];
    xrayc::DMatrix mBOrt[SAMP_MAXSAMPCOMP];
    xrayc::DMatrix mAmat[SAMP_MAXSAMPCOMP];
    xrayc::DVector mBmat[SAMP_MAXSAMPCOMP];
    // The orientation matrices with each angle of the last updInit stepped, per component:
    // they stay fixed until the next updInit, so every spot shares them.
    xrayc::DMatrix mUBStep[SAMP_MAXSAMPCOMP][3];
    xrayc::DVector mSaveW{kPar, 0};
    xrayc::DMatrix mSaveV{kPar, kPar, 0, 0};
    Work work;
};

UpdState s_upd;

// Everything the prediction reads of o, into l without allocating: the matrices are not read.
void syncLocal(const Orientation& o, Orientation* l) {
    auto copy = [](const xrayc::DVector& from, xrayc::DVector* to) {
        std::copy(from.data(), from.data() + from.nEl(), to->data());
    };
    if (l->m_detpar.nEl() != o.m_detpar.nEl() || l->m_zeros.nEl() != o.m_zeros.nEl() ||
        l->m_xtltrans.nEl() != o.m_xtltrans.nEl() || l->m_beam_u.nEl() != o.m_beam_u.nEl()) {
        *l = o;
        return;
    }
    copy(o.m_detpar, &l->m_detpar);
    copy(o.m_zeros, &l->m_zeros);
    copy(o.m_xtltrans, &l->m_xtltrans);
    copy(o.m_beam_u, &l->m_beam_u);
    l->m_d_pix = o.m_d_pix;
    // of the wavelength record the prediction reads the wavelength alone
    if (l->m_wavel.wave() != o.m_wavel.wave()) l->m_wavel = o.m_wavel;
}

bool validComponent(int c) {
    return c >= 0 && c < SAMP_MAXSAMPCOMP && !s_upd.mbFirst;
}

// Position (x, y) and crossing angle (degrees) of v; false when it does not reach the detector.
bool predict(const xrayc::DVector& v, const Orientation& o, const SangAngles& sa, double* x,
             double* y, double* z) {
    CoordXYGeo xy;
    float rot1 = 0.0f, rot2 = 0.0f;
    if (geoVToXY(v, o, 0.0f, sa, &xy, &rot1, &rot2) != 0) return false;
    if (xy.m_x <= -9999.0f || xy.m_y <= -9999.0f) return false;
    *x = xy.m_x;
    *y = xy.m_y;
    *z = rot1;
    return true;
}

// a · b for 3 x 3 matrices.
void mul3(const xrayc::DMatrix& a, const xrayc::DMatrix& b, xrayc::DMatrix* out) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a.az(i, k) * b.az(k, j);
            out->az(i, j) = s;
        }
}

void mulVec3(const xrayc::DMatrix& a, const xrayc::DVector& h, xrayc::DVector* out) {
    for (int i = 0; i < 3; ++i)
        out->az(i) = a.az(i, 0) * h.az(0) + a.az(i, 1) * h.az(1) + a.az(i, 2) * h.az(2);
}

}  // namespace

void updInit(const SampCompound& s, int iInFile, const float& widnom, int /*nrows*/,
             int /*ncols*/) {
    UpdState& st = s_upd;
    const double p = xrayc::frmReducedToPix(0.2);
    st.mW = static_cast<float>(1.0e-9 / (p * p));
    const double z = std::max(std::fabs(static_cast<double>(widnom)) * 0.25, 0.001);
    st.mWZ = static_cast<float>(1.0e-9 / (z * z));
    if (st.mbFirst) {
        for (int c = 0; c < SAMP_MAXSAMPCOMP; ++c) {
            st.mEuler[c].resize(3, 0);
            st.mBOrt[c].resize(3, 3, 0, 0);
            st.mAmat[c].resize(kPar, kPar, 0, 0);
            st.mBmat[c].resize(kPar, 0);
            for (xrayc::DMatrix& m : st.mUBStep[c]) m.resize(3, 3, 0, 0);
        }
        st.mbFirst = false;
    }
    if (iInFile < 0 || iInFile >= SAMP_MAXSAMPCOMP) return;
    st.mAmat[iInFile] = 0.0;
    st.mBmat[iInFile] = 0.0;
    geoABreak(s.f_ori(iInFile).m_ort, &st.mEuler[iInFile], nullptr, &st.mBOrt[iInFile], nullptr,
              nullptr);
    Work& w = st.work;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 3; ++i)
            w.ang.az(i) = st.mEuler[iInFile].az(i) + (i == k ? kAngleStep : 0.0);
        geoUBuild(w.ang.az(0), w.ang.az(1), w.ang.az(2), &w.u);
        mul3(w.u, st.mBOrt[iInFile], &st.mUBStep[iInFile][k]);
    }
}

void updAccum(const SampCompound& s, int iInFile, const float& /*widnom*/,
              const xrayc::XCVector<float>& hkl, const SangAngles& sangso,
              const xrayc::XCVector<float>& dXYZ, bool bFull) {
    if (!validComponent(iInFile) || hkl.nEl() < 3 || dXYZ.nEl() < 3) return;
    UpdState& st = s_upd;
    const Orientation& o = s.f_ori(iInFile);
    Work& w = st.work;
    for (int i = 0; i < 3; ++i) w.h.az(i) = hkl.az(i);
    mulVec3(o.m_ort, w.h, &w.v);
    double x0, y0, z0;
    if (!predict(w.v, o, sangso, &x0, &y0, &z0)) return;

    double xk[kPar], yk[kPar], zk[kPar];
    syncLocal(o, &w.local);
    for (int k = 0; k < kDetPar; ++k) {
        const double keep = w.local.m_detpar.az(k);
        w.local.m_detpar.az(k) = keep + finc[k];
        const bool ok = predict(w.v, w.local, sangso, &xk[k], &yk[k], &zk[k]);
        w.local.m_detpar.az(k) = keep;
        if (!ok) return;
    }
    for (int k = 0; k < 3; ++k) {
        mulVec3(st.mUBStep[iInFile][k], w.h, &w.v);
        if (!predict(w.v, o, sangso, &xk[kDetPar + k], &yk[kDetPar + k], &zk[kDetPar + k])) return;
    }

    double gx[kPar], gy[kPar], gz[kPar];
    for (int k = 0; k < kPar; ++k) {
        gx[k] = (xk[k] - x0) / finc[k];
        // geometric y points up, raw-pixel y (the sense of dXYZ) down
        gy[k] = (y0 - yk[k]) / finc[k];
        gz[k] = xrayc::fpFold180(zk[k] - z0) / finc[k];
    }
    const double wxy = st.mW;
    const double wz = bFull ? 0.0 : static_cast<double>(st.mWZ);
    const double dx = dXYZ.az(0), dy = dXYZ.az(1), dz = dXYZ.az(2);
    xrayc::DMatrix& a = st.mAmat[iInFile];
    xrayc::DVector& b = st.mBmat[iInFile];
    for (int k = 0; k < kPar; ++k) {
        b.az(k) += gx[k] * wxy * dx + gy[k] * wxy * dy + gz[k] * wz * dz;
        for (int i = 0; i <= k; ++i)
            a.az(i, k) += gx[i] * gx[k] * wxy + gy[i] * gy[k] * wxy + gz[i] * gz[k] * wz;
    }
}

void updSolve(SampCompound* s, int iInFile, int iOrtUpdLen) {
    if (!validComponent(iInFile) || iOrtUpdLen < 1) return;
    UpdState& st = s_upd;
    xrayc::DMatrix& a = st.mAmat[iInFile];
    xrayc::DVector& b = st.mBmat[iInFile];
    for (int i = 0; i < kPar; ++i)
        for (int j = 0; j < i; ++j) a.az(i, j) = a.az(j, i);
    for (int i = 0; i < kPar; ++i) a.az(i, i) *= 1.05;

    // detector parameters refined by least squares stay out of the running update
    const int mask = s->f_iMask(iInFile);
    if ((mask & mDetParMask) != 0) {
        for (int k = 0; k < kDetPar; ++k) {
            if ((mask & (1 << k)) == 0) continue;
            b.az(k) = 0.0;
            for (int j = 0; j < kPar; ++j) {
                if (j == k) continue;
                a.az(k, j) = 0.0;
                a.az(j, k) = 0.0;
            }
        }
    }
    int nfilt = 0;
    if (xrayc::svdLinSolve(&a, &b, &st.mSaveW, &st.mSaveV, 1.0e-6, 0, &nfilt) != 0) return;

    Orientation* o = s->f_pori(iInFile);
    Work& w = st.work;
    for (int k = 0; k < 3; ++k)
        w.ang.az(k) = st.mEuler[iInFile].az(k) + b.az(kDetPar + k) / iOrtUpdLen;
    geoUBuild(w.ang.az(0), w.ang.az(1), w.ang.az(2), &w.u);
    mul3(w.u, st.mBOrt[iInFile], &w.ub);
    // the inverse goes with the matrix: prediction and profile transforms read both
    o->setMatrix(w.ub);
    for (int k = 0; k < kDetPar; ++k)
        if ((mask & (1 << k)) == 0) o->m_detpar.az(k) += b.az(k) / iOrtUpdLen;
}
