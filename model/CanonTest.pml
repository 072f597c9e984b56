/*
 * CanonTest.pml -- a test of SyncProtocols.pml's renaming of the pairs
 * (canon(), -DSYMMETRY) on one state of three pairs whose canonical order is a
 * 3-cycle, the smallest permutation that is not its own inverse: every
 * permutation of two pairs is, so a renaming that moves the pairs' data by
 * the inverse of the order it renames the worker numbers by passes every check
 * at two pairs (the orbit guard too) and is wrong from three on.
 *
 *   spin -DSAFE -DSYMMETRY -DPAIRS=3 -DCANON_TEST -a CanonTest.pml
 *
 * The state: the targets' progress 3, 1, 2 (pairs 1, 2, 3), so the pairs sort
 * as 2, 3, 1; T1 in the queue, S2's request in frame 1, T3's method in
 * PendingMethod. After canon(): pair 2's data at position 1, pair 3's at 2,
 * pair 1's at 3, and each stored number renamed to go with its data (T1 -> T3,
 * S2 -> S1, T3 -> T2). Each assertion names what would be wrong.
 */

#include "SyncProtocols.pml"

#if !defined(CANON_TEST) || !defined(SYMMETRY) || PAIRS != 3
#error "CanonTest.pml goes with -DCANON_TEST -DSYMMETRY -DPAIRS=3"
#endif

init
{
  d_step {
    wpc[1] = W_SYNC1; wpc[2] = W_ACQUIRE;        /* pair 1: sorts last       */
    wpc[3] = W_ACQUIRE; wpc[4] = W_ACQUIRE;      /* pair 2: sorts first      */
    wpc[5] = W_STORE; wpc[6] = W_ACQUIRE;        /* pair 3: sorts second     */
    released[1] = true;                          /* a mark on pair 1's data  */
    queue[0] = 1; qlen = 1;
    depth = 1; fr[1].batch[0] = 4; fr[1].count = 1; fr[1].method = 4;
    pendingMethod = 5;
    clickDone = true;
    canon()
  };
  assert(cPerm[1] == 2 && cPerm[2] == 3 && cPerm[3] == 1);   /* the 3-cycle      */
  assert(wpc[1] == W_ACQUIRE && wpc[3] == W_STORE && wpc[5] == W_SYNC1);  /* data moved */
  assert(released[5] && !released[1] && !released[3]);       /* ... all of it    */
  assert(queue[0] == 5);                 /* T1 is now T3: the data with the mark  */
  assert(fr[1].batch[0] == 2 && fr[1].method == 2);          /* S2 is now S1     */
  assert(pendingMethod == 3)                                 /* T3 is now T2     */
}
