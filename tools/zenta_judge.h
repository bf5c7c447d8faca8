// A generated run's integration judged against its truth: the reflection file INTEGRATE wrote,
// matched record by record to the truth table, and the plain sum of the same frames, the
// ceiling any integrator can reach on the same noise.
#pragma once

#include <string>
#include <vector>

#include "tools/zenta_gen.h"

struct JudgeOptions {
    // A truth reflection is strong when its corrected intensity is at least this many times
    // the counting error of its plain sum (its own counts and the background of its box); at
    // 50, 5 % is 2.5 counting errors, so noise alone puts 98.8 % of them within 5 %.
    double strongIOverSigma = 50.0;
    // The plain sum's box, standard deviations of the spot each way in x, y and the scan:
    // at 4 it holds all but 0.02 % of a Gaussian spot.
    double boxSigmas = 4.0;
    // A reflection's box is its own when other reflections put at most this share of its
    // counts into it.
    double maxForeign = 0.002;
    // A record is far off when it misses the truth by more than both of these.
    double offSigmas = 10.0, offShare = 0.05;
};

struct JudgeFigures {
    int records = 0;    // in the reflection file
    int matched = 0;    // of them, matched to a truth reflection
    int unmatched = 0;  // no truth reflection of theirs near
    int flagged = 0;    // matched records with a status flag
    // The strong truth reflections, complete on the frames and in the sweep, whose plain-sum
    // box holds next to nothing of other reflections, matched to an unflagged record.
    int strong = 0;
    double median = 0;   // of I / I_true over them
    double within5 = 0;  // their share within 5 % of the truth
    double rms = 0;      // their centroids against the truth positions, pixels
    double predRms = 0;  // their written predicted positions against the truth, pixels
    // Matched records more than offSigmas of their own error and offShare from the truth
    // without a flag, and their share of the matched records.
    int offUnflagged = 0;
    double offShare = 0;
    // The plain sum of the same strong reflections: their box's counts less the true
    // background over their true counts.
    int plainStrong = 0;
    double plainMedian = 0, plainWithin5 = 0;
};

// The figures of the reflection file rawFile INTEGRATE wrote from plan's frames. The frames are
// read back from plan's folder.
JudgeFigures judgeRun(const GenPlan& plan, const std::string& rawFile,
                      const JudgeOptions& opt = JudgeOptions{});

// One line of the figures, for a listing or a test's message.
std::string judgeSummary(const JudgeFigures& f);
