// The idle state skip's search, written once over a vector type: included by
// one translation unit per instruction set, each compiled for its own, so
// everything here has internal linkage (no instantiation can leak into
// another unit built for a different processor).
#ifndef SIFTDLL_MATCH_LAZY_SKIP_KERNEL_H
#define SIFTDLL_MATCH_LAZY_SKIP_KERNEL_H

#include <cstddef>
#include <cstdint>

#include "match/lazy_skip.h"

namespace sift::lazy {
namespace {

// The tail of a search, and the search on a machine without vectors.
template <bool COUNT>
const std::uint8_t* skip_scalar(const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end,
                                std::uint64_t* lines) {
    std::uint64_t n = 0;
    if (plan.kind == SkipPlan::PAIRS) {
        for (; p < end; ++p) {
            if (plan.mark[*p] && (p + 1 == end || plan.second_mark[p[1]])) break;
            if (COUNT) n += *p == 0x0A;
        }
    } else {
        for (; p < end && !plan.mark[*p]; ++p) {
            if (COUNT) n += *p == 0x0A;
        }
    }
    if (COUNT) *lines += n;
    return p;
}

// V: the vector operations of one instruction set (see the units).
template <class V>
struct Matchers {
    using R = typename V::Reg;

    template <int N>
    struct Bytes {
        R a, b, c;
        explicit Bytes(const SkipPlan& p) : a(V::set1(p.bytes[0])), b(V::set1(p.bytes[1])), c(V::set1(p.bytes[2])) {}
        static constexpr int ahead = 0;
        R hits(R x, const std::uint8_t*) const {
            if (N == 1) return V::eq(x, a);
            return V::or_(V::or_(V::eq(x, a), V::eq(x, b)), V::eq(x, c));
        }
        R hits_of(R x, R) const { return hits(x, nullptr); }
    };

    struct Nibbles {
        R low_table, high_table, bits, fifteen;
        explicit Nibbles(const SkipPlan& p)
            : low_table(V::table(p.nibbles[0])), high_table(V::table(p.nibbles[1])), bits(V::bit_table()),
              fifteen(V::set1(15)) {}
        static constexpr int ahead = 0;
        R hits(R x, const std::uint8_t*) const {
            const R lo_nib = V::and_(x, fifteen);
            const R upper = V::negative(x);
            const R lo = V::blend(upper, V::shuffle(high_table, lo_nib), V::shuffle(low_table, lo_nib));
            const R hi = V::shuffle(bits, V::and_(V::srl4(x), fifteen));
            return V::nonzero(V::and_(lo, hi));
        }
        R hits_of(R x, R) const { return hits(x, nullptr); }
    };

    template <int NF, int NS>
    struct Pairs {
        Bytes<NF> first;
        Bytes<NS> second;
        explicit Pairs(const SkipPlan& p) : first(p), second(seconds(p)) {}
        static SkipPlan seconds(const SkipPlan& p) {
            SkipPlan s;
            for (int i = 0; i < 3; ++i) s.bytes[i] = p.seconds[i];
            return s;
        }
        static constexpr int ahead = 1;
        R hits(R x, const std::uint8_t* at) const {
            return V::and_(first.hits(x, at), second.hits(V::load(at + 1), at + 1));
        }
        // The same with the bytes one further on given.
        R hits_of(R x, R next) const { return V::and_(first.hits(x, nullptr), second.hits(next, nullptr)); }
    };

    // A text shorter than a vector but not than half of one, not counting:
    // one vector of its first half-vector of bytes and of the half-vector
    // that ends `ahead` bytes before its end (the two may overlap; a match
    // in both is first found in the first), then the last `ahead` bytes by
    // the scalar search. A search on a short line costs a vector compare,
    // not a loop over its bytes.
    // PERF: one sift_match per line of the ASCII corpus (half its lines are
    // under 32 bytes), by the required literal: W1 1466-2390 -> 1511-2650
    // MB/s (the median ratio to Hyperscan 1.00 -> 1.07), W5 1449-2262 ->
    // 1520-2532 (1.05 -> 1.18), five alternating runs (siftbench --corpus en
    // --mode line --workload W1,W5 --engine sift,hyperscan --runs 7)
    template <class M>
    static const std::uint8_t* run_short(const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end) {
        constexpr int H = V::WIDTH / 2;
        const M m(plan);
        const std::uint8_t* const high = end - M::ahead - H;
        const R x = V::load_halves(p, high);
        const std::uint32_t h = V::mask(m.hits_of(x, M::ahead == 0 ? x : V::load_halves(p + 1, high + 1)));
        if ((h & ((1u << H) - 1)) != 0) return p + __builtin_ctz(h);
        if ((h >> H) != 0) return high + __builtin_ctz(h >> H);
        return skip_scalar<false>(plan, end - M::ahead, end, nullptr);
    }

    // The search by whole vectors, the last one overlapping the one before
    // it; the text's last `ahead` bytes, and texts shorter than a vector,
    // by the scalar search.
    template <class M, bool COUNT>
    static const std::uint8_t* run(const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end,
                                   std::uint64_t* lines) {
        constexpr int W = V::WIDTH;
        if (end - p < W + M::ahead) {
            if (!COUNT && end - p >= W / 2 + M::ahead) return run_short<M>(plan, p, end);
            return skip_scalar<COUNT>(plan, p, end, lines);
        }
        const M m(plan);
        const R nl = V::set1(0x0A);
        std::uint64_t n = 0;
        R acc = V::zero();
        const std::uint8_t* const last = end - W - M::ahead;  // the last full vector's start
        // Two vectors a round, tested together by one mask, while a whole
        // vector remains behind the round; a round with a match in it, and
        // the one or two vectors left at the end, are searched one vector at
        // a time below. The line ends add up in bytes of acc, up to two a
        // round, so acc is summed every 127 rounds at most.
        // PERF: against one vector a round, W2 (a rare four-byte word, a pair
        // search counting line ends) whole 26400-28600 -> 39000-44800 MB/s
        // (the ratio to Hyperscan 0.84-0.98 -> 1.00-1.43), three runs in
        // turn (siftbench --corpus ja --workload W2 --mode whole,lines
        // --engine sift,hyperscan --runs 7); sift -j1 --encoding=raw -c -e
        // "$(bench/siftbench --print W2 native)" ja.sjis 8.80 -> 8.12 ms of
        // CPU, medians of 400 runs in turn.
        while (end - p >= 3 * W + M::ahead) {
            constexpr std::ptrdiff_t SPAN = 126 * 2 * W;  // the last round's start, 127 rounds on
            const std::uint8_t* const last_round = last - 2 * W;
            const std::uint8_t* const stop = last_round - p > SPAN ? p + SPAN : last_round;
            bool hit = false;
            for (; p <= stop; p += 2 * W) {
                const R x = V::load(p);
                const R y = V::load(p + W);
                if (V::mask(V::or_(m.hits(x, p), m.hits(y, p + W))) != 0) {
                    hit = true;
                    break;
                }
                if (COUNT) acc = V::sub(V::sub(acc, V::eq(x, nl)), V::eq(y, nl));
            }
            if (COUNT) {
                n += V::sum(acc);
                acc = V::zero();
            }
            if (hit) break;
        }
        int k = 0;
        for (;;) {
            std::uint32_t skip_low = 0;  // bytes of this vector already searched
            if (p > last) {
                skip_low = static_cast<std::uint32_t>(p - last);
                p = last;
            }
            const R x = V::load(p);
            // The bytes below skip_low were searched already, and hold no
            // match; their line ends are counted already.
            const std::uint32_t h = V::mask(m.hits(x, p));
            const std::uint32_t keep = skip_low == 0 ? ~0u : ~((1u << skip_low) - 1);
            if (h != 0 || p == last) {
                const int i = h != 0 ? __builtin_ctz(h) : W;
                if (COUNT) {
                    const std::uint32_t below = i == 32 ? ~0u : (1u << i) - 1;
                    n += V::sum(acc) + static_cast<std::uint64_t>(__builtin_popcount(V::mask(V::eq(x, nl)) & below & keep));
                    *lines += n;
                }
                if (h != 0) return p + i;
                return skip_scalar<COUNT>(plan, p + W, end, lines);
            }
            if (COUNT) {
                acc = V::sub(acc, V::eq(x, nl));
                if (++k == 255) {
                    n += V::sum(acc);
                    acc = V::zero();
                    k = 0;
                }
            }
            p += W;
        }
    }

    template <bool COUNT>
    static SkipFn pick_pairs(const SkipPlan& plan) {
        if (plan.count == 1) {
            return plan.second_count == 1 ? &run<Pairs<1, 1>, COUNT> : &run<Pairs<1, 3>, COUNT>;
        }
        return plan.second_count == 1 ? &run<Pairs<3, 1>, COUNT> : &run<Pairs<3, 3>, COUNT>;
    }

    // The search of plan without counting, as one function: no dispatch per call.
    static SkipFn resolve(const SkipPlan& plan) {
        switch (plan.kind) {
            case SkipPlan::BYTES: return plan.count == 1 ? &run<Bytes<1>, false> : &run<Bytes<3>, false>;
            case SkipPlan::NIBBLES: return &run<Nibbles, false>;
            case SkipPlan::PAIRS: return pick_pairs<false>(plan);
        }
        return &search;
    }

    static const std::uint8_t* search(const SkipPlan& plan, const std::uint8_t* p, const std::uint8_t* end,
                                      std::uint64_t* lines) {
        if (lines != nullptr) {
            switch (plan.kind) {
                case SkipPlan::BYTES:
                    return plan.count == 1 ? run<Bytes<1>, true>(plan, p, end, lines)
                                           : run<Bytes<3>, true>(plan, p, end, lines);
                case SkipPlan::NIBBLES: return run<Nibbles, true>(plan, p, end, lines);
                case SkipPlan::PAIRS: return pick_pairs<true>(plan)(plan, p, end, lines);
            }
        }
        switch (plan.kind) {
            case SkipPlan::BYTES:
                return plan.count == 1 ? run<Bytes<1>, false>(plan, p, end, lines)
                                       : run<Bytes<3>, false>(plan, p, end, lines);
            case SkipPlan::NIBBLES: return run<Nibbles, false>(plan, p, end, lines);
            case SkipPlan::PAIRS: return pick_pairs<false>(plan)(plan, p, end, lines);
        }
        return end;
    }
};

}  // namespace
}  // namespace sift::lazy

#endif
