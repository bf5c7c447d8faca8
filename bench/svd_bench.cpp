// Singular value decomposition of normal matrices of the sizes a refinement produces, and one
// Marquardt solve of the size of a global refinement (30 parameters, 10,000 observations).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "xrayc/mth_lib.h"
#include "xrayc/svd_lib.h"

namespace {

// A^T A of 10 n random observations: symmetric, positive definite, moderately conditioned.
xrayc::DMatrix normalMatrix(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    const int m = 10 * n;
    // Column i of A fills a[i*m] to a[i*m + m - 1], so the sums below run over contiguous memory.
    // For n = 20 that is 200 rows by 20 columns, 4000 values.
    std::vector<double> a(static_cast<size_t>(m) * n);
    for (double& x : a) x = g(rng);
    xrayc::DMatrix nm(n, n, 0, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < m; ++k)
                s += a[k + static_cast<size_t>(i) * m] * a[k + static_cast<size_t>(j) * m];
            nm.az(i, j) = s;
        }
    return nm;
}

void BM_SvdUWV(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const xrayc::DMatrix a0 = normalMatrix(n, 17);
    xrayc::DMatrix a(a0), v(n, n, 0, 0);
    xrayc::DVector w(n, 0);
    for (auto _ : state) {
        // Each decomposition must start from the same matrix, and svdUWV gets a writable pointer
        // to a. The copy sits inside the timed loop, so it is part of the reported time.
        a = a0;
        benchmark::DoNotOptimize(xrayc::svdUWV(&a, &w, &v));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SvdUWV)->DenseRange(20, 40, 5);

void BM_SvdLinSolve(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const xrayc::DMatrix a0 = normalMatrix(n, 23);
    xrayc::DMatrix a(a0), v(n, n, 0, 0);
    xrayc::DVector b(n, 0), w(n, 0);
    for (auto _ : state) {
        a = a0;
        b = 1.0;
        benchmark::DoNotOptimize(xrayc::svdLinSolve(&a, &b, &w, &v, -9999.0, 0, nullptr));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SvdLinSolve)->Arg(20)->Arg(30)->Arg(40);

// y = sum over k of a_k sin(b_k x + 0.1 k): 15 amplitudes and 15 frequencies.
struct SineSum : xrayc::MthLSPar {
    // Parameters 0 to 14 are the amplitudes and 15 to 29 the frequencies; d, m_lhs and m_rhs
    // follow the same order.
    static constexpr int kTerms = 15;
    SineSum() : xrayc::MthLSPar(2 * kTerms) {}
    std::vector<double> x, y;
    std::vector<double> d;  // derivatives of one observation, hoisted out of the loop
};

// Solver callback: one pass over the observations builds the normal equations for the current
// parameters. Despite the names, m_lhs gets the vector J^T r and m_rhs the matrix J^T J, with r =
// y - model and J the model's derivatives; m_f gets the sum of r squared.
int sineSumFun(xrayc::MthLSPar* p, int, std::string*, void*) {
    auto* s = static_cast<SineSum*>(p);
    const int n = s->m_n;
    double* lhs = s->m_lhs.data();
    double* rhs = s->m_rhs.data();
    const double* par = s->m_par.data();
    double* d = s->d.data();
    // The loop below adds to both with +=, so sums left by an earlier call would otherwise leak
    // in.
    s->m_lhs = 0.0;
    s->m_rhs = 0.0;
    double f = 0;
    for (size_t i = 0; i < s->x.size(); ++i) {
        const double x = s->x[i];
        double model = 0;
        for (int k = 0; k < SineSum::kTerms; ++k) {
            const double arg = par[SineSum::kTerms + k] * x + 0.1 * k;
            const double sn = std::sin(arg);
            model += par[k] * sn;
            d[k] = sn;
            d[SineSum::kTerms + k] = par[k] * x * std::cos(arg);
        }
        const double r = s->y[i] - model;
        f += r * r;
        for (int k = 0; k < n; ++k) {
            lhs[k] += r * d[k];
            // Only l <= k is summed here, 465 of the 900 products per observation for n = 30; the
            // loop after the observations mirrors them into the other triangle.
            for (int l = 0; l <= k; ++l) rhs[k + l * n] += d[k] * d[l];
        }
    }
    for (int k = 0; k < n; ++k)
        for (int l = 0; l < k; ++l) rhs[l + k * n] = rhs[k + l * n];
    s->m_f = f;
    return 0;
}

void BM_MarquardtGlobalSize(benchmark::State& state) {
    SineSum truth;
    for (int k = 0; k < SineSum::kTerms; ++k) {
        truth.m_par.az(k) = 1.0 + 0.05 * k;
        truth.m_par.az(SineSum::kTerms + k) = 0.5 + 0.21 * k;
    }
    SineSum prob;
    // sineSumFun writes m_n values through d without checking its size, so d must be sized before
    // the solver runs.
    prob.d.resize(prob.m_n);
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0, 0.01);
    for (int i = 0; i < 10000; ++i) {
        const double x = 0.001 * i;
        double y = 0;
        for (int k = 0; k < SineSum::kTerms; ++k)
            y += truth.m_par.az(k) * std::sin(truth.m_par.az(SineSum::kTerms + k) * x + 0.1 * k);
        prob.x.push_back(x);
        prob.y.push_back(y + noise(rng));
    }
    int kount = 0;
    int result = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Every solve restarts 1% off the truth, even parameters high and odd ones low: parameter
        // 1 goes from 1.05 to 1.0395. Without this a pass would start from what the previous solve
        // left.
        for (int k = 0; k < prob.m_n; ++k)
            prob.m_par.az(k) = truth.m_par.az(k) * (k % 2 == 0 ? 1.01 : 0.99);
        state.ResumeTiming();
        std::string msg;
        result = xrayc::mthLSMarqSVD(&prob, 0.0, 1e-7, 50, -9999.0, sineSumFun, nullptr, &kount,
                                     &msg, 0, nullptr);
        benchmark::DoNotOptimize(result);
    }
    // Set after the loop, so both counters show what the last solve left.
    state.counters["iterations"] = kount;
    state.counters["result"] = result;
}
BENCHMARK(BM_MarquardtGlobalSize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
