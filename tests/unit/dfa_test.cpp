// DFA states: closure order and accept masks, identity by kernel sequence,
// the empty kernel, node_matches and class_contains with folding, and the
// limits of the state table and the list pool.
#include <vector>

#include "unit_support.h"

namespace sift_test {
namespace {

using namespace sift;

class DfaTest : public LibraryTest {};

TEST_F(DfaTest, ClosureIsDepthFirstNextBeforeAltWithKernelNodesUnmarked) {
    // Nodes of 'a': 2 ANY, 3 exit, 4 split (2, 3), 5 'a', 6 ANY, 7 exit, 8 split (6, 7).
    ASSERT_EQ(build_set({"a"}), 0);
    ASSERT_EQ(state_count, 1);
    EXPECT_EQ(kernel_of(0), (std::vector<int>{0}));
    EXPECT_EQ(closure_of(0), (std::vector<int>{2, 5}));
    EXPECT_EQ(state_table[0].accept, 0);

    // On 'a' both nodes accept; the kernel is their reverse. Node 2 re-enters
    // the closure through its loop.
    const StateIndex s = next_state(0, 'a');
    EXPECT_EQ(s, 1);
    EXPECT_EQ(kernel_of(s), (std::vector<int>{5, 2}));
    EXPECT_EQ(closure_of(s), (std::vector<int>{6, 2, 5}));
    EXPECT_EQ(state_table[s].accept, 1);

    // Another kernel with the same closure is another state.
    const StateIndex t = next_state(0, 'b');
    EXPECT_EQ(t, 2);
    EXPECT_EQ(kernel_of(t), (std::vector<int>{2}));
    EXPECT_EQ(closure_of(t), (std::vector<int>{2, 5}));
}

TEST_F(DfaTest, PatternsAreMetInTheOrderTheyWereAdded) {
    ASSERT_EQ(build_set({"a", "b"}), 0);
    EXPECT_EQ(closure_of(0), (std::vector<int>{2, 5, 10, 13}));
    const StateIndex s = next_state(0, 'a');
    EXPECT_EQ(kernel_of(s), (std::vector<int>{10, 5, 2}));
    EXPECT_EQ(closure_of(s), (std::vector<int>{10, 13, 6, 2, 5}));
    EXPECT_EQ(state_table[s].accept, 1);
    const StateIndex u = next_state(s, 'b');
    EXPECT_EQ(state_table[u].accept, 3);
}

TEST_F(DfaTest, SharedNodesAndEpsilonCyclesAreEnteredOnce) {
    // '^(a|b)c$': 2 'a', 3 'b', 4 join, 5 split, 6 'c'; both kernel nodes reach 6.
    ASSERT_EQ(build_set({"^(a|b)c$"}), 0);
    EXPECT_EQ(closure_of(0), (std::vector<int>{2, 3}));
    NodeIndex kernel[] = {2, 3, -1};
    const StateIndex s = state_for_kernel(kernel);
    EXPECT_EQ(closure_of(s), (std::vector<int>{6}));

    // '^(a*)*$': the epsilon cycle 6 -> 4 -> 3 -> 6 ends at its first repeat.
    ASSERT_EQ(build_set({"^(a*)*$"}), 0);
    EXPECT_EQ(closure_of(0), (std::vector<int>{2}));
    EXPECT_EQ(state_table[0].accept, 1);
}

TEST_F(DfaTest, KernelsAreSequences) {
    ASSERT_EQ(build_set({"a"}), 0);
    NodeIndex k1[] = {5, 2, -1};
    NodeIndex k2[] = {2, 5, -1};
    const StateIndex s1 = state_for_kernel(k1);
    const StateIndex s2 = state_for_kernel(k2);
    EXPECT_EQ(s1, 1);
    EXPECT_EQ(s2, 2);
    // Each working kernel was reversed in place before the lookup.
    EXPECT_EQ(k1[0], 2);
    EXPECT_EQ(kernel_of(s1), (std::vector<int>{2, 5}));
    EXPECT_EQ(kernel_of(s2), (std::vector<int>{5, 2}));
    // Found again without a pool slot.
    const int pos = pool_pos;
    NodeIndex k3[] = {5, 2, -1};
    EXPECT_EQ(state_for_kernel(k3), s1);
    EXPECT_EQ(pool_pos, pos);
    EXPECT_EQ(state_count, 3);
    // Finishing the set again finds state 0.
    set_finish();
    EXPECT_EQ(state_count, 3);
}

TEST_F(DfaTest, EmptyKernelLoopsOnItself) {
    ASSERT_EQ(build_set({"^a"}), 0);
    const StateIndex e = next_state(0, 'x');
    EXPECT_TRUE(kernel_of(e).empty());
    EXPECT_TRUE(closure_of(e).empty());
    EXPECT_EQ(state_table[e].accept, 0);
    for (CharCode c : {CharCode{'a'}, CharCode{'x'}, CharCode{0xA0}, CharCode{0x82A0}}) {
        SCOPED_TRACE(c);
        EXPECT_EQ(next_state(e, c), e);
    }
}

// The node index of the first node of the given type.
NodeIndex first_node(std::int16_t type) {
    for (NodeIndex i = 1; i < node_count; ++i)
        if (node_table[i].type == type) return i;
    return NO_NODE;
}

struct MatchCase {
    const char* pattern;  // compiled without folding unless fold_compile
    int fold_compile;
    int fold_match;
    CharCode code;
    int matches;
};

TEST_F(DfaTest, NodeMatchesFoldsTheTextOnly) {
    const MatchCase cases[] = {
        {"^A$", 0, 0, 'A', 1},
        {"^A$", 0, 0, 'a', 0},
        {"^A$", 0, 1, 'a', 1},
        {"^A$", 0, 1, 'A', 1},
        {"^a$", 0, 0, 'a', 1},
        {"^a$", 0, 1, 'a', 0},
        {"^a$", 1, 1, 'a', 1},
        {"^A$", 0, 1, 0x8361, 0},
        {"^\x83\x61$", 1, 1, 0x8361, 1},
        {"^\x83\x61$", 1, 1, 0x8341, 0},
        // Classes: bounds as stored, text folded.
        {"^[a-c]$", 0, 0, 'b', 1},
        {"^[a-c]$", 0, 1, 'b', 0},
        {"^[a-c]$", 1, 1, 'b', 1},
        {"^[a-c]$", 1, 0, 'b', 0},
        {"^[^a]$", 0, 1, 'a', 1},
        {"^[^A]$", 0, 1, 'a', 0},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " code " + std::to_string(c.code));
        REIGNORECASE(static_cast<std::int16_t>(c.fold_compile));
        ASSERT_EQ(build_set({c.pattern}), 0);
        REIGNORECASE(static_cast<std::int16_t>(c.fold_match));
        const NodeIndex n = node_table[set_root].type == NODE_EPS ? NO_NODE : set_root;
        ASSERT_NE(n, NO_NODE);
        EXPECT_EQ(node_matches(c.code, n), c.matches);
    }
}

TEST_F(DfaTest, AnyClassAndOtherNodeTypes) {
    ASSERT_EQ(build_set({"^.$"}), 0);
    for (CharCode c : {CharCode{1}, CharCode{'a'}, CharCode{0x80}, CharCode{0xFF}, CharCode{0x82A0}})
        EXPECT_EQ(node_matches(c, set_root), 1);
    // An epsilon node is none of the consuming kinds.
    EXPECT_EQ(abort_code([] { node_matches('a', 0); }), RE_ENODETYPE);
    EXPECT_EQ(abort_code([] { node_matches('a', 1); }), RE_ENODETYPE);
}

struct ContainsCase {
    CharCode code;
    int in_class;
};

TEST_F(DfaTest, ClassRangesWithDoubleByteBoundsAndNegation) {
    ASSERT_EQ(build_set({"[a-c\x82\xa0-\x82\xf1x]", "[^a-c\x82\xa0-\x82\xf1x]", "[z-a]"}), 0);
    const NodeIndex cls = first_node(NODE_CLASS);
    const NodeIndex ncls = first_node(NODE_NCLASS);
    ASSERT_NE(cls, NO_NODE);
    ASSERT_NE(ncls, NO_NODE);
    const ContainsCase cases[] = {
        {'a', 1}, {'c', 1}, {'x', 1}, {'d', 0}, {'`', 0},
        {0x82A0, 1}, {0x82C0, 1}, {0x82F1, 1}, {0x829F, 0}, {0x82F2, 0}, {0x8341, 0},
        // No single byte lies between double-byte bounds.
        {0xA0, 0}, {0xF1, 0}, {0xFF, 0},
    };
    for (const ContainsCase& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(class_contains(c.code, static_cast<ClassIndex>(node_table[cls].value)), c.in_class);
        EXPECT_EQ(node_matches(c.code, cls), c.in_class);
        EXPECT_EQ(node_matches(c.code, ncls), 1 - c.in_class);
    }
    // A reversed range contains nothing.
    const ClassIndex reversed = static_cast<ClassIndex>(class_count - 2);
    ASSERT_EQ(class_table[reversed].kind, CLASS_RANGE);
    for (CharCode c : {CharCode{'a'}, CharCode{'m'}, CharCode{'z'}}) EXPECT_EQ(class_contains(c, reversed), 0);
}

// A node table of node 0 leading nowhere and 511 nodes without successors,
// so that every kernel of one node costs three pool slots; state 0 is made
// from it directly.
void craft_dead_ends() {
    set_reset();
    node_table[0] = {-1, -1, -1, NODE_EPS, 0xFFFF};
    for (int i = 1; i < MAX_NODES; ++i) node_table[i] = {-1, -1, -1, NODE_CHAR, 'q'};
    node_count = MAX_NODES;
    NodeIndex zero[] = {0, -1};
    state_for_kernel(zero);
}

TEST_F(DfaTest, StateTableHolds512States) {
    craft_dead_ends();
    ASSERT_EQ(state_count, 1);
    for (NodeIndex n = 1; n < MAX_NODES; ++n) {
        NodeIndex k[] = {n, -1};
        ASSERT_EQ(state_for_kernel(k), n);
    }
    EXPECT_EQ(state_count, MAX_STATES);
    const int pos = pool_pos;
    NodeIndex more[] = {1, 2, -1};
    EXPECT_EQ(abort_code([&] { state_for_kernel(more); }), RE_ESTATEFULL);
    EXPECT_EQ(pool_pos, pos);  // refused before anything is written
    NodeIndex again[] = {2, 1, -1};
    EXPECT_EQ(abort_code([&] { state_for_kernel(again); }), RE_ESTATEFULL);
    // Existing states are still found.
    NodeIndex old[] = {7, -1};
    EXPECT_EQ(state_for_kernel(old), 7);
}

TEST_F(DfaTest, ListPoolHolds2048Slots) {
    ASSERT_EQ(build_set({"^a"}), 0);
    pool_pos = 0;
    for (int i = 0; i < LIST_POOL_SIZE; ++i) ASSERT_EQ(abort_code([] { pool_append(-1); }), 0);
    EXPECT_EQ(pool_pos, LIST_POOL_SIZE);
    EXPECT_EQ(abort_code([] { pool_append(-1); }), RE_ELISTFULL);
    EXPECT_EQ(pool_pos, LIST_POOL_SIZE);
}

TEST_F(DfaTest, FullPoolRefusesEveryNewStateAndKeepsOldOnes) {
    craft_dead_ends();
    // Leave room for a kernel copy but not for its closure list.
    while (pool_pos < LIST_POOL_SIZE - 2) pool_append(-1);
    NodeIndex k[] = {3, -1};
    EXPECT_EQ(abort_code([&] { state_for_kernel(k); }), RE_ELISTFULL);
    EXPECT_EQ(state_count, 1);
    EXPECT_EQ(pool_pos, LIST_POOL_SIZE);
    NodeIndex k2[] = {4, -1};
    EXPECT_EQ(abort_code([&] { state_for_kernel(k2); }), RE_ELISTFULL);
    EXPECT_EQ(state_count, 1);
    NodeIndex zero[] = {0, -1};
    EXPECT_EQ(state_for_kernel(zero), 0);
}

}  // namespace
}  // namespace sift_test
