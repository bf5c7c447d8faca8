// Simpson quadrature, Brent's one-dimensional minimiser, the portable uniform and normal
// random streams that make Monte-Carlo runs reproducible, and the n-of-m selection rule.
#pragma once

#include <string>

namespace xrayc {

typedef double (*pMthQFunc)(const double& x, void* user);
typedef double (*pMthLS1DFun)(const double& x, int iteration, std::string* message, int* ier,
                              void* user);

// Integral of F over [a, b] to relative accuracy eps, with at most lgMaxIntervals halvings.
double mthSimpsonQuadrature(pMthQFunc F, const double& a, const double& b, const double& eps,
                            int lgMaxIntervals, void* pUser);

// Abscissa of a minimum of fun between xLeft and xRight (either order); *ier is 0 on
// convergence, 1 at the iteration limit, or what the callback set.
double mthBrentMin1D(const double& xLeft, const double& xRight, pMthLS1DFun fun, int limit,
                     const double& tol, void* userStuff, int* kount, int* ier, std::string* errstr);

// Uniform deviates in [0, 1] from two independent streams; a non-zero seed restarts the
// stream from |iSeed|, 0 continues it.
float mthRandomUniform(int iSeed);
float mthRandomUniform2(int iSeed);

// Standard normal deviates on the mthRandomUniform2 stream.
float mthRandomNormal(int iSeed);

// Poisson deviate of mean lambda on the mthRandomUniform stream (iSeed as there): inversion
// below a mean of 30, transformed rejection above; 0 for a mean not above 0. Portable like
// the uniform stream, so simulated frames are the same bytes wherever they are made.
int mthRandomPoisson(double lambda, int iSeed);

// Whether item i is one of the n items picked, evenly spread, out of every m.
bool mthN_of_M(int i, int n, int m);

}  // namespace xrayc
