// Detector regions of the model spot profiles: a central disc and eight sectors around it.
// Classifies positions, gives their squared distances to every region centre and the
// centres themselves. Positions are in the caller's coordinates with y pointing down.
#pragma once

#include "xrayc/vec_lib.h"

// Sets the classifier's radius and centre; returns the number of regions, 9.
int regInit(float rmax, float xc, float yc);
float regRMax();
int regNRegions();

// Region of (x, y), 0..8. nearest receives the region of the nearest centre, d2 (at least
// nine elements) the squared distances to the nine centres in the caller's units.
int regRegion(float x, float y, int* nearest, xrayc::XCVector<float>* d2);

// Centre of region i (held to 0..8) in the caller's coordinates.
void regCenter(int i, float* xc, float* yc);

// Region of the normalised position (dx, dy), dy pointing up; 9 when bMaxRegions.
// in_d2 (at least nine elements) receives normalised squared distances; xc and yc receive
// the normalised centre vectors.
int regClassifier(float dx, float dy, int* nearest, xrayc::XCVector<float>* in_d2,
                  const xrayc::XCVector<float>** xc, const xrayc::XCVector<float>** yc,
                  bool bMaxRegions);
