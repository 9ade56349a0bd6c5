/* sift.h: match Shift-JIS (code page 932) texts against sets of regular
 * expressions of any size, in the pattern language of siftdll.h.
 *
 * A sift_set is compiled once and never changes: any number of threads may
 * share it. A sift_scratch holds the automaton states built lazily while
 * matching; it belongs to one set and is used by one thread at a time. Texts
 * and patterns are pointer and length. A NUL byte is an ordinary character.
 * Lines are separated by 0x0A, which always ends a line, also right after a
 * lead byte (a lead byte with no second byte is a character of its own). A
 * text with n bytes 0x0A has n + 1 lines, the last possibly empty, unless
 * SIFT_TERMINATED is given.
 *
 * Every function returns SIFT_OK (0), SIFT_STOPPED (a callback asked to
 * stop), a compile code (positive) or a negative SIFT_E code; none crashes
 * on NULL or bad arguments, and matching allocates nothing beyond the
 * scratch's growth within its budget.
 */
#ifndef SIFT_H
#define SIFT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define SIFT_API __attribute__((visibility("default")))
#else
#define SIFT_API
#endif

#ifdef __cplusplus
#define SIFT_NOTHROW noexcept
extern "C" {
#else
#define SIFT_NOTHROW
#endif

#define SIFT_OK 0
#define SIFT_STOPPED 1      /* a callback returned nonzero */
/* Compile codes: the codes of siftdll.h where they carry over. */
#define SIFT_ECLASSOPEN 2   /* a bracket expression is not closed by "]" */
#define SIFT_EPAREN 4       /* a group opened by "(" is not closed */
#define SIFT_ESYNTAX 5      /* a token stands where it cannot, or tokens are left over */
#define SIFT_ETOOBIG 9      /* one pattern needs more than 511 NFA nodes or 511 class entries,
                               nests groups deeper than 512, or is longer than 32747 bytes */
#define SIFT_ENULBYTE 11    /* a pattern holds a NUL byte, which the language cannot spell */
/* Other failures. */
#define SIFT_EINVAL (-1)    /* a NULL or out-of-range argument */
#define SIFT_ENOMEM (-2)    /* memory ran out */
#define SIFT_EBUDGET (-3)   /* the scratch budget is below what the set needs at least */
#define SIFT_EWRONGSET (-4) /* the scratch was made for another set */

/* Compile flags. */
#define SIFT_IGNORE_CASE 1u /* fold a-z to A-Z in patterns and texts */

/* Line flags. */
#define SIFT_INVERT 1u      /* report the lines that match no pattern */
#define SIFT_PATTERNS 2u    /* report every pattern that matches each line */
#define SIFT_TERMINATED 4u  /* a 0x0A at the end of the text ends its last line */
#define SIFT_CRLF 8u        /* a line that ends in CR LF (0x0D 0x0A) ends before the CR: the CR is not
                               part of the line (its range, "$", what its patterns see); a CR elsewhere,
                               or at the very end of the text, is an ordinary character */

typedef struct sift_set sift_set;
typedef struct sift_scratch sift_scratch;
typedef struct sift_stream sift_stream;

typedef struct sift_error {
    int32_t code;          /* SIFT_E code, 0 for none */
    uint32_t pattern;      /* index of the pattern that failed */
    uint64_t offset;       /* byte offset in that pattern where the compiler stopped */
    char message[120];     /* a readable description, NUL-terminated */
} sift_error;

typedef struct sift_line {
    uint64_t index;            /* 0-based line number */
    uint64_t start;            /* byte offset of the line's first byte */
    uint64_t end;              /* byte offset just past its last byte (the 0x0A excluded) */
    const uint32_t *patterns;  /* with SIFT_PATTERNS: the matching patterns, ascending */
    size_t count;              /* number of entries in patterns (0 without SIFT_PATTERNS) */
    const char *bytes;         /* the line's bytes, or NULL when a stream no longer holds them */
} sift_line;

/* Returns nonzero to stop the scan. The line and its arrays are valid during the call only. */
typedef int (*sift_line_fn)(const sift_line *line, void *ctx);

typedef struct sift_line_record {
    uint64_t index, start, end;  /* as in sift_line */
    size_t first_pattern;        /* offset of this line's patterns in the batch's pattern array */
    size_t count;                /* number of them */
} sift_line_record;

typedef struct sift_cursor {
    uint64_t position;  /* where the next batch starts: the first byte of a line; 0 at first */
    uint64_t line;      /* that line's index; 0 at first */
    int done;           /* set once the text's last line has been handled */
} sift_cursor;

typedef struct sift_span {
    uint64_t start, end;  /* byte range within the line */
    uint32_t pattern;     /* the lowest-numbered pattern that matches exactly this range */
} sift_span;

typedef struct sift_stats {
    uint64_t clears;         /* times the states were cleared to stay within the budget */
    uint64_t states;         /* states held now */
    uint64_t states_built;   /* states built since the scratch was made */
    uint64_t bytes;          /* bytes held by the scratch */
    uint64_t budget;         /* the budget in bytes */
    uint64_t nfa_fallbacks;  /* scans finished by the NFA simulation */
} sift_stats;

/* Compiles count patterns (pattern i is patterns[i], lengths[i] bytes) into a new set. */
SIFT_API int sift_compile(const char *const *patterns, const size_t *lengths, size_t count,
                          uint32_t flags, sift_set **out, sift_error *err) SIFT_NOTHROW;

/* Frees a set; NULL is ignored. Its scratches must be freed first. */
SIFT_API void sift_set_free(sift_set *set) SIFT_NOTHROW;

/* Returns the number of patterns of the set, 0 for NULL. */
SIFT_API size_t sift_set_count(const sift_set *set) SIFT_NOTHROW;

/* Makes a scratch for set within budget_bytes (0: 32 MiB plus what the set needs at least). */
SIFT_API int sift_scratch_new(const sift_set *set, size_t budget_bytes, sift_scratch **out) SIFT_NOTHROW;

/* Frees a scratch; NULL is ignored. */
SIFT_API void sift_scratch_free(sift_scratch *scratch) SIFT_NOTHROW;

/* Reads the scratch's statistics. */
SIFT_API int sift_scratch_stats(const sift_scratch *scratch, sift_stats *out) SIFT_NOTHROW;

/* Sets bit i of matched ((count + 63) / 64 words) for every pattern i that matches some line. */
SIFT_API int sift_match(const sift_set *set, sift_scratch *scratch, const char *text, size_t len,
                        uint64_t *matched) SIFT_NOTHROW;

/* sift_match with line flags: SIFT_TERMINATED (a final 0x0A adds no empty last line) and SIFT_CRLF;
 * others are SIFT_EINVAL. sift_match is sift_match_flags with flags 0. */
SIFT_API int sift_match_flags(const sift_set *set, sift_scratch *scratch, const char *text, size_t len,
                              uint32_t flags, uint64_t *matched) SIFT_NOTHROW;

/* Calls fn for every matching line (every non-matching one with SIFT_INVERT) in order. */
SIFT_API int sift_lines(const sift_set *set, sift_scratch *scratch, const char *text, size_t len,
                        uint32_t flags, sift_line_fn fn, void *ctx) SIFT_NOTHROW;

/* Fills out (cap records) and patterns (pattern_cap entries) from cursor on; *count says how many. */
SIFT_API int sift_lines_batch(const sift_set *set, sift_scratch *scratch, const char *text, size_t len,
                              uint32_t flags, sift_cursor *cursor, sift_line_record *out, size_t cap,
                              uint32_t *patterns, size_t pattern_cap, size_t *count) SIFT_NOTHROW;

/* Writes the leftmost-longest non-overlapping non-empty matches of one line (up to its first 0x0A)
 * into out (cap entries); *count is the number of spans, which may exceed cap. An empty match
 * is not a span: the search moves on one character. A pattern whose ")" closes its own group
 * before its end ("a)|(b") means what its wrapped form means, a whole line, and spans it. */
SIFT_API int sift_spans(const sift_set *set, sift_scratch *scratch, const char *line, size_t len,
                        sift_span *out, size_t cap, size_t *count) SIFT_NOTHROW;

/* sift_spans with flags: SIFT_CRLF (a CR just before the line's 0x0A is not part of it); others are
 * SIFT_EINVAL. sift_spans is sift_spans_flags with flags 0. */
SIFT_API int sift_spans_flags(const sift_set *set, sift_scratch *scratch, const char *line, size_t len,
                              uint32_t flags, sift_span *out, size_t cap, size_t *count) SIFT_NOTHROW;

/* Starts a stream of line callbacks over text fed in pieces; the scratch serves it until it is freed. */
SIFT_API int sift_stream_new(const sift_set *set, sift_scratch *scratch, uint32_t flags, sift_line_fn fn,
                             void *ctx, sift_stream **out) SIFT_NOTHROW;

/* Feeds the next len bytes; lines longer than a quarter of the budget reach fn with bytes NULL. */
SIFT_API int sift_stream_feed(sift_stream *stream, const char *data, size_t len) SIFT_NOTHROW;

/* Ends the text: the last line is reported; later feeds fail with SIFT_EINVAL. */
SIFT_API int sift_stream_finish(sift_stream *stream) SIFT_NOTHROW;

/* Frees a stream; NULL is ignored. */
SIFT_API void sift_stream_free(sift_stream *stream) SIFT_NOTHROW;

#ifdef __cplusplus
}
#endif

#endif /* SIFT_H */
