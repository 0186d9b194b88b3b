/* The sharing claims of Tavrin's POSIX build, for a C program that is not
 * Tavrin (the Samba module beside this file): the claim an open of a file
 * takes in the lock file of its directory, taken and given up exactly as a
 * Tavrin open of the same mode takes and gives up its own. */
#ifndef TAVRIN_CONTRIB_SAMBA_CLAIMS_H
#define TAVRIN_CONTRIB_SAMBA_CLAIMS_H

#ifdef __cplusplus
extern "C" {
#endif

enum tavrin_claim_status {
  TAVRIN_CLAIM_OK,
  TAVRIN_CLAIM_CONFLICT,      /* a conflicting open stands */
  TAVRIN_CLAIM_ACCESS_DENIED, /* the lock file cannot be used (a line on standard error says why) */
  TAVRIN_CLAIM_FAILED,        /* anything else; may pass later */
};

struct tavrin_claim;

/* Takes the claim of an open of the file at the absolute host path
 * `host_path` that reads or not, writes or not, and denies others reading
 * or not, writing or not: on TAVRIN_CLAIM_OK `*claim` holds it (null for an
 * open that takes none: one with no access, or a deny-none read that cannot
 * have the lock file); on any other outcome nothing is held. */
enum tavrin_claim_status tavrin_claim_take(const char *host_path, int reads, int writes, int denies_reads,
                                           int denies_writes, struct tavrin_claim **claim);

/* Gives the claim up. Null is ignored. */
void tavrin_claim_release(struct tavrin_claim *claim);

#ifdef __cplusplus
}
#endif

#endif
