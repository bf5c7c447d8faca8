// Singular value decomposition A = U diag(w) V^T (Golub-Reinsch) of an m-by-n matrix with
// m >= n, and the least-squares solve and pseudo-inversion built on it. Elements are
// addressed by storage position whatever the arrays' origins. Instances for float and double.
#pragma once

#include "xrayc/mat_lib.h"
#include "xrayc/vec_lib.h"

namespace xrayc {

// a becomes U, w[0..n-1] the (unsorted, non-negative) singular values, v the matrix V.
// Returns 0, or -1 when a value did not converge in 32 passes (all outputs still written).
template <class T>
int svdUWV(XCMatrix<T>* a, XCVector<T>* w, XCMatrix<T>* v);

// Least-squares x of A x = b: b's first m elements in, its first n elements out. Singular
// values below threshold * max(w) are zeroed (threshold < -9000: ten machine epsilons), and
// then the smallest ones until at least minfilt are; *nfiltered receives the count.
template <class T>
int svdLinSolve(XCMatrix<T>* a, XCVector<T>* b, XCVector<T>* w, XCMatrix<T>* v, T threshold,
                int minfilt, int* nfiltered);

// a becomes the transpose of its pseudo-inverse (the inverse, for a symmetric a).
template <class T>
int svdMatInvT(XCMatrix<T>* a, XCVector<T>* w, T threshold);

// The covariance of a symmetric positive semi-definite normal matrix a (n-by-n): a becomes
// D^-1 V diag(1/w) V^T D^-1, with U diag(w) V^T the decomposition of D^-1 a D^-1 and D the
// square roots of a's diagonal. Left out are the combinations the data cannot determine: w
// below threshold * max(w) (threshold < -9000: 1e-9, for float 1e-4), or U's column not
// along V's. The result is symmetric and positive semi-definite. nulls (n-by-n, may be null)
// receives those combinations as unit columns of the scaled parameters, so that their elements
// compare across units, in its first *nnull columns (nnull may be null); when nweak is above
// *nnull, the next columns receive the least determined combinations that are kept, the least
// first, until nweak columns are filled or only the best determined is left (their number in
// *nkept, which may be null). Returns 0, or -1 when the decomposition did not converge.
template <class T>
int svdSymCovariance(XCMatrix<T>* a, T threshold, XCMatrix<T>* nulls, int* nnull, int nweak = 0,
                     int* nkept = nullptr);

extern template int svdUWV<double>(XCMatrix<double>*, XCVector<double>*, XCMatrix<double>*);
extern template int svdUWV<float>(XCMatrix<float>*, XCVector<float>*, XCMatrix<float>*);
extern template int svdLinSolve<double>(XCMatrix<double>*, XCVector<double>*, XCVector<double>*,
                                        XCMatrix<double>*, double, int, int*);
extern template int svdLinSolve<float>(XCMatrix<float>*, XCVector<float>*, XCVector<float>*,
                                       XCMatrix<float>*, float, int, int*);
extern template int svdMatInvT<double>(XCMatrix<double>*, XCVector<double>*, double);
extern template int svdMatInvT<float>(XCMatrix<float>*, XCVector<float>*, float);
extern template int svdSymCovariance<double>(XCMatrix<double>*, double, XCMatrix<double>*, int*,
                                             int, int*);
extern template int svdSymCovariance<float>(XCMatrix<float>*, float, XCMatrix<float>*, int*, int,
                                            int*);

}  // namespace xrayc
