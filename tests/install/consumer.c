/* Compiles a pattern and matches two texts through the installed header and
 * library; exits 0 when the answers are the expected ones. */
#include <stdio.h>
#include <siftdll.h>

int main(void) {
    if (RECOMP("ERROR.*disk") != 0) return 1;
    const uint16_t hit = REEXEC("ok\nERROR: disk full\n");
    const uint16_t miss = REEXEC("ERROR\ndisk\n");
    printf("hit=%u miss=%u\n", (unsigned)hit, (unsigned)miss);
    return hit == 1 && miss == 0 ? 0 : 1;
}
