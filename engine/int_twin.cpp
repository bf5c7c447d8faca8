// The model profile of a spot whose overlap chain spans several components
// (intTwinMakeModelProfile): the region model and its variance laid down once per member,
// shrunk by the chain's stretch and moved to the member's predicted position, then normalised.
// Integration calls it; it calls only intFoldAngle (int_exclude.cpp).
#include "engine/int_lib.h"
#include "profiles/prof_lib.h"
#include "xrayc/perthread.h"

namespace {

// Each member's share before it is added: model and variance.
struct TwinScratch {
    Profile model;
    Profile var;
    Profile srcModel;
    Profile srcVar;
};

// Per-thread scratch, not state: it stays outside the engine's record (nothing outlives a spot).
xrayc::XCPerThread<TwinScratch>& twinScratch() {
    static xrayc::XCPerThread<TwinScratch> s;
    return s;
}

void addInto(Profile* to, const Profile& from) {
    float* d = to->data();
    const float* s = from.data();
    const int n = to->nEl();
    for (int i = 0; i < n; ++i) d[i] += s[i];
}

// Scales the model to unit sum over voxels at or above thresh and the variance by the square;
// a model with no such voxel, or a sum not above 0, is left as it is.
void normalizeWithVariance(Profile* model, Profile* varModel, float thresh) {
    const float s = model->normalize(thresh, false);
    if (!(s > 0)) return;
    const float f = 1.0f / (s * s);
    float* v = varModel->data();
    const int n = varModel->nEl();
    for (int i = 0; i < n; ++i) v[i] *= f;
}

}  // namespace

void intTwinMakeModelProfile(Profile* model, Profile* varModel, const float& thresh,
                             const HKLSetEntry* it, const Xforms& xforms,
                             const xrayc::FVector& twinStretch, const xrayc::FVector& cenXYZ) {
    TwinScratch& s = twinScratch().mine();
    s.srcModel = *model;
    s.srcVar = *varModel;
    s.model.conformSize(*model);
    s.var.conformSize(*varModel);
    *model = 0.0f;
    *varModel = 0.0f;

    const xrayc::DMatrix& m = xforms.xToP();
    const float fz = 1.0f / twinStretch.az(2);
    const float fy = 1.0f / twinStretch.az(1);
    const float fx = 1.0f / twinStretch.az(0);
    for (const HKLSetEntry* e = it->firstTwinOverlap(); e != nullptr; e = e->nextTwinOverlap()) {
        const double d[3] = {e->m_xypred.m_x - cenXYZ.az(0), e->m_xypred.m_y - cenXYZ.az(1),
                             intFoldAngle(static_cast<double>(e->m_rpred) - cenXYZ.az(2))};
        float p[3];
        for (int i = 0; i < 3; ++i)
            p[i] = static_cast<float>(m.az(i, 0) * d[0] + m.az(i, 1) * d[1] + m.az(i, 2) * d[2]);
        s.srcModel.minify(fz, fy, fx, p[2], p[1], p[0], &s.model, false);
        s.srcVar.minify(fz, fy, fx, p[2], p[1], p[0], &s.var, true);
        addInto(model, s.model);
        addInto(varModel, s.var);
    }
    normalizeWithVariance(model, varModel, 0.0f);
    normalizeWithVariance(model, varModel, thresh);
}
