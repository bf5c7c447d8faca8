/*
 * Sizes the vectors of a fresh spot record, then fills them with zeros; the per-component array's
 * elements are default-constructed, so the body sizes them.
 */
#include "engine/int_spot.h"

IntSpotInput::IntSpotInput()
    : m_pinfo(16),
      m_dTwinBoxSizePPD(3, 0),
      m_twinStretch(3, 0),
      m_dlambda(3, 0),
      m_centroid(3, 0),
      m_vcentroid(3, 0),
      m_portion(RF_MAXSPOTCOMP, 0),
      m_hklOverlap(3, 0) {
    for (auto& v : m_v0) {
        v.resize(3, 0);
        v = 0.0;
    }
    m_dTwinBoxSizePPD = 0.0;
    m_twinStretch = 0.0f;
    m_dlambda = 0.0f;
    m_centroid = 0.0f;
    m_vcentroid = 0.0f;
    m_portion = 0.0f;
    m_hklOverlap = 0.0;
}
