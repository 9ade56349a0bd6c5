// The scanner's transition tables: a memo of the transitions that the
// transition cache and the DFA already define, laid out for the inner loop.
// Internal to src/match.
#ifndef SIFTDLL_FAST_H
#define SIFTDLL_FAST_H

#include "match/match.h"

namespace sift {

// Forgets every memoised transition (part of the DFA's reset).
void fast_reset();
// Gives the new state n empty rows.
void fast_new_state(StateIndex n);

}  // namespace sift

#endif
