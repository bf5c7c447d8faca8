// Error family of the numerical routines ("MTH", 2001), shared by every source file of the
// numerical library that raises it. Internal to the library: callers catch xrayc::XCErr.
#pragma once

#include <string>

#include "xrayc/err_lib.h"

namespace xrayc {

// Name, number and debug level of the family; MthErr hands all three to set(), so the classes
// below differ just in code and text.
inline constexpr const char* MthFacility = "MTH";
inline constexpr int MthFacilityNumber = 2001;
inline constexpr int MthDbgLevel = 10;

class MthErr : public XCErr {
  public:
    // ier tells the failures of the family apart; the derived classes fix ier and msg and leave
    // the line to the thrower.
    MthErr(int ier, int line, const std::string& msg) {
        set(MthFacilityNumber, ier, msg, MthFacility, line, MthDbgLevel);
    }
};

// One class per failure; the argument is the source line the throw records.
class MthErrZDeterm : public MthErr {
  public:
    explicit MthErrZDeterm(int line) : MthErr(3, line, "Determinant of square matrix is zero") {}
};
class MthErrDiscrim : public MthErr {
  public:
    // The quadratic solvers test for this with a negated comparison, so a NaN discriminant is
    // reported the same way as a negative one.
    explicit MthErrDiscrim(int line)
        : MthErr(4, line, "Negative discriminant in quadratic equation") {}
};
class MthErrNoPoints : public MthErr {
  public:
    // Raised for fewer than two points in an interpolation or spline, and for a polynomial fit
    // without more points than terms.
    explicit MthErrNoPoints(int line) : MthErr(6, line, "Not enough points in input array") {}
};
class MthErrNoMono : public MthErr {
  public:
    explicit MthErrNoMono(int line)
        : MthErr(7, line, "Abcissas are not monotonically increasing") {}
};
class MthErrConform : public MthErr {
  public:
    // Throw sites pass either a fixed number or __LINE__, so the recorded line is a label and may
    // not be the position of the throw.
    explicit MthErrConform(int line) : MthErr(10, line, "Array sizes don't conform") {}
};
class MthErrInvNotSquare : public MthErr {
  public:
    explicit MthErrInvNotSquare(int line)
        : MthErr(11, line, "Attempt to invert a non-square matrix") {}
};
class MthErrQuadUnsolvable : public MthErr {
  public:
    explicit MthErrQuadUnsolvable(int line)
        : MthErr(12, line, "Unsolvable quadratic equation (A and B both zero)") {}
};
class MthErrTranspNotSquare : public MthErr {
  public:
    explicit MthErrTranspNotSquare(int line)
        : MthErr(13, line, "Attempt to square-transpose a non-square matrix") {}
};
class MthErrDetermNot3x3 : public MthErr {
  public:
    explicit MthErrDetermNot3x3(int line)
        : MthErr(14, line, "Attempt to compute 3x3 deteminant of non-3x3 matrix") {}
};
class MthErrShuffleBounds : public MthErr {
  public:
    explicit MthErrShuffleBounds(int line)
        : MthErr(15, line, "Shuffle array subscript out of bounds in random-number generation") {}
};
class MthErrQuadratureIntervals : public MthErr {
  public:
    explicit MthErrQuadratureIntervals(int line)
        : MthErr(16, line, "Maximum intervals in numerical quadrature exceeded") {}
};
class MthErrLinSolveConformance : public MthErr {
  public:
    explicit MthErrLinSolveConformance(int line)
        : MthErr(17, line, "Linear equation solution: input array nonconformance") {}
};
class MthErrTensorNPD : public MthErr {
  public:
    // Raised when a squared half extent comes out below -0.0001; a smaller negative value counts
    // as rounding and gives an extent of zero.
    explicit MthErrTensorNPD(int line)
        : MthErr(18, line, "Non-positive-definite metric tensor in ellipsoid transformation") {}
};

}  // namespace xrayc
