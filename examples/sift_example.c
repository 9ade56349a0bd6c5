/* The set face in ten lines: compile two patterns, print each matching line with its patterns. */
#include <stdio.h>
#include <sift.h>

static int show(const sift_line *l, void *ctx) {
    printf("%s%llu: %.*s (pattern %u)\n", (const char *)ctx, (unsigned long long)l->index,
           (int)(l->end - l->start), l->bytes, l->count ? l->patterns[0] : 0);
    return 0;
}

int main(void) {
    const char *patterns[] = {"ERROR.*disk", "^warn"};
    const char text[] = "ok\nERROR: disk full\nwarn: hot\n";
    sift_set *set; sift_scratch *scratch; sift_error err;
    if (sift_compile(patterns, NULL, 2, SIFT_IGNORE_CASE, &set, &err) != SIFT_OK) return 1;
    if (sift_scratch_new(set, 0, &scratch) != SIFT_OK) return 1;
    int rc = sift_lines(set, scratch, text, sizeof text - 1, SIFT_PATTERNS | SIFT_TERMINATED, show, "line ");
    sift_scratch_free(scratch);
    sift_set_free(set);
    return rc;
}
