/* A model of the sharing claims' decision (src/platform/sharing_protocol.cpp)
 * for Spin: N opens of one file, each of any of the twelve DOS opens (deny
 * none, read, write or all; read, write or read-write access) on either
 * host, each deciding, standing a while and closing, again and again.
 *
 * A POSIX open's look asks which lock is in the way and is told one of them,
 * any one (the kernel names one): the model lets it be any other open's
 * lock on the bytes looked at. A Windows open's part with both roles in a
 * slot takes the slot's four bytes exclusive at once; its looks, made of
 * locks behind gates, are taken here as one step that sees every lock (the
 * steps of a look are not modelled). A spin that runs out of time may end
 * any wait: a refusal so is allowed, since only a stopped process outlasts
 * it.
 *
 * Checked: no two conflicting opens ever stand together (safety), and a
 * refusal that is not a time-out is only ever given for an open that has
 * decided to stand (exactness).
 *
 *   spin -a sharing_protocol.pml && gcc -O2 -DSAFETY -o pan pan.c && ./pan
 * N (2 or 3) and MODES (how many of the twelve opens, from the first) are
 * macros: spin -DN=3 -DMODES=12 -a ... */

#ifndef N
#define N 2
#endif
#ifndef MODES
#define MODES 12
#endif

#define NONE 9
#define GA 0 /* an accessor deciding */
#define AS 1 /* an accessor */
#define DS 2 /* a denier */
#define GD 3 /* a denier deciding */

#define OK 0
#define CONFLICT 1
#define WITHDRAW 2 /* before a deciding denier */
#define WAIT 3

/* Each open's one lock range per slot (0 write, 1 read), and whether it is
 * exclusive (a Windows part with both roles). */
byte lo[2 * N];
byte hi[2 * N];
bool excl[2 * N];
/* Its roles in each slot, its host, and where it is. */
bool acc[2 * N];
bool den[2 * N];
bool win[N];
bool decided[N];
bool standing[N];

#define I(p, s) ((p) * 2 + (s))
#define HOLDS(q, s) (lo[I(q, s)] != NONE)
#define MEETS(q, s, f, l) (HOLDS(q, s) && lo[I(q, s)] <= (l) && hi[I(q, s)] >= (f))
#define COVERS(q, s, b) (HOLDS(q, s) && lo[I(q, s)] <= (b) && hi[I(q, s)] >= (b))
#define ALONE(p, s) (win[p] && acc[I(p, s)] && den[I(p, s)])
#define PART(p, s) (acc[I(p, s)] || den[I(p, s)])
#define CONFLICTS(p, q) \
  ((acc[I(p, 0)] && den[I(q, 0)]) || (acc[I(q, 0)] && den[I(p, 0)]) || \
   (acc[I(p, 1)] && den[I(q, 1)]) || (acc[I(q, 1)] && den[I(p, 1)]))

/* The twelve opens: m / 3 the sharing (none, write, read, all), m % 3 the
 * access (read, write, read-write). */
inline roles(p, m) {
  acc[I(p, 1)] = (m % 3 != 1);
  acc[I(p, 0)] = (m % 3 != 0);
  den[I(p, 0)] = (m / 3 == 1 || m / 3 == 3);
  den[I(p, 1)] = (m / 3 == 2 || m / 3 == 3);
}

/* A look, by open p, at bytes f..l of slot s: what it tells. */
inline look(p, s, f, l) {
  atomic {
  held = false; adec = false; ddec = false; looking = false; stood = true;
  if
  :: win[p] ->
     /* Windows: each kind's bytes, deciding byte first, all locks seen. */
     q = 0;
     do
     :: q < N ->
        if
        :: q != p && f <= AS && (COVERS(q, s, GA) || COVERS(q, s, AS)) ->
           held = true; adec = adec || COVERS(q, s, GA);
           stood = stood && (COVERS(q, s, GA) || decided[q])
        :: else -> skip
        fi;
        if
        :: q != p && l >= DS && (COVERS(q, s, GD) || COVERS(q, s, DS)) ->
           held = true; ddec = ddec || COVERS(q, s, GD);
           stood = stood && (COVERS(q, s, GD) || decided[q])
        :: else -> skip
        fi;
        q++
     :: else -> break
     od
  :: else ->
     /* POSIX: one lock in the way, any of them, but one if any is. */
     last = NONE;
     q = 0;
     do
     :: q < N -> if :: q != p && MEETS(q, s, f, l) -> last = q :: else -> skip fi; q++
     :: else -> break
     od;
     chosen = NONE;
     q = 0;
     do
     :: q < N && chosen == NONE && q != p && MEETS(q, s, f, l) ->
        if
        :: chosen = q
        :: q != last -> skip
        fi;
        q++
     :: q < N && !(chosen == NONE && q != p && MEETS(q, s, f, l)) -> q++
     :: q == N -> break
     od;
     if
     :: chosen != NONE ->
        held = true;
        if
        :: excl[I(chosen, s)] -> looking = true
        :: else -> adec = COVERS(chosen, s, GA); ddec = COVERS(chosen, s, GD)
        fi;
        stood = (adec || ddec || looking || decided[chosen])
     :: else -> skip
     fi
  fi
  }
}

/* Whether another open holds any byte of slot s. */
inline anyone(p, s) {
  held = false;
  q = 0;
  do
  :: q < N -> held = held || (q != p && HOLDS(q, s)); q++
  :: else -> break
  od
}

/* The claim of p's part in slot s: OK, CONFLICT, or WAIT. */
inline claim(p, s) {
  atomic {
    if
    :: ALONE(p, s) ->
       anyone(p, s);
       if
       :: !held -> lo[I(p, s)] = GA; hi[I(p, s)] = GD; excl[I(p, s)] = true; result = OK
       :: else -> result = CONFLICT
       fi
    :: else ->
       f = (acc[I(p, s)] -> GA : DS);
       l = (den[I(p, s)] -> GD : AS);
       /* Only an exclusive lock (a whole slot's) is in a claim's way. */
       result = OK;
       q = 0;
       do
       :: q < N ->
          if
          :: q != p && excl[I(q, s)] && MEETS(q, s, f, l) ->
             /* POSIX: an exclusive lock on standing bytes alone stands. */
             if
             :: !win[p] && !COVERS(q, s, GA) && !COVERS(q, s, GD) ->
                assert(decided[q]); result = CONFLICT
             :: else -> if :: result == OK -> result = WAIT :: else -> skip fi
             fi
          :: else -> skip
          fi;
          q++
       :: else -> break
       od;
       if
       :: result == OK -> lo[I(p, s)] = f; hi[I(p, s)] = l
       :: else -> skip
       fi
    fi
  }
}

inline withdraw_all(p) {
  atomic { lo[I(p, 0)] = NONE; hi[I(p, 0)] = NONE; excl[I(p, 0)] = false };
  atomic { lo[I(p, 1)] = NONE; hi[I(p, 1)] = NONE; excl[I(p, 1)] = false }
}

/* Gives up the deciding bytes of slot s: the standing bytes stay. */
inline stand_in(p, s) {
  atomic {
    if
    :: PART(p, s) ->
       lo[I(p, s)] = (acc[I(p, s)] -> AS : DS);
       hi[I(p, s)] = (den[I(p, s)] -> DS : AS)
    :: else -> skip
    fi
  }
}

proctype Open(byte p) {
  byte q, f, l, k, s, result, found, first, last, chosen;
  bool held, adec, ddec, looking, stood;
  /* The part claimed alone, if any, first. */
  first = (ALONE(p, 1) && !ALONE(p, 0) -> 1 : 0);
again:
  decided[p] = false;
  /* Claims, all parts before any look. */
  k = 0;
  do
  :: k < 2 ->
     s = (k == 0 -> first : 1 - first);
     if
     :: PART(p, s) ->
        /* A look's lock in the way: waits it out, holding what it has,
         * until the spin ends. */
        do
        :: claim(p, s);
           if
           :: result == WAIT -> skip
           :: result == WAIT -> withdraw_all(p); goto refused
           :: else -> break
           fi
        od;
        if
        :: result == CONFLICT && ALONE(p, s) ->
           withdraw_all(p);
           /* What holds the slot, seen holding nothing. */
           look(p, s, GA, GD);
           if
           :: held && !adec && !ddec && !looking -> assert(stood); goto refused
           :: else -> goto again_or_out
           fi
        :: result == CONFLICT -> withdraw_all(p); goto refused
        :: else -> skip
        fi
     :: else -> skip
     fi;
     k++
  :: else -> break
  od;
looks:
  found = OK;
  k = 0;
  do
  :: k < 2 ->
     if
     :: PART(p, k) && !ALONE(p, k) && acc[I(p, k)] ->
        look(p, k, DS, GD);
        if
        :: held && !adec && !ddec && !looking -> assert(stood); withdraw_all(p); goto refused
        :: looking -> found = (found == WITHDRAW -> WITHDRAW : WAIT)
        :: ddec && !looking -> found = WITHDRAW
        :: else -> skip
        fi
     :: else -> skip
     fi;
     if
     :: PART(p, k) && !ALONE(p, k) && den[I(p, k)] ->
        look(p, k, GA, AS);
        if
        :: held && !adec && !ddec && !looking -> assert(stood); withdraw_all(p); goto refused
        :: (looking || adec) && found != WITHDRAW -> found = WAIT
        :: else -> skip
        fi
     :: else -> skip
     fi;
     k++
  :: else -> break
  od;
  if
  :: found == OK ->
     decided[p] = true;
     stand_in(p, first);
     stand_in(p, 1 - first);
     atomic {
       standing[p] = true;
       q = 0;
       do
       :: q < N -> assert(q == p || !standing[q] || !CONFLICTS(p, q)); q++
       :: else -> break
       od
     };
     standing[p] = false;
     withdraw_all(p);
     goto again
  :: found == WAIT ->
     if
     :: goto looks            /* keeps its claim and looks again */
     :: withdraw_all(p); goto refused  /* the spin ran out */
     fi
  :: found == WITHDRAW ->
     withdraw_all(p);
     /* Waits, holding nothing, until no denier of its accesses decides;
      * then, or once the spin runs out, as any attempt. */
     goto again_or_out
  fi;
again_or_out:
  if
  :: withdraw_all(p); goto again
  :: withdraw_all(p); goto refused
  fi;
refused:
  goto again
}

init {
  byte p, m;
  atomic {
    p = 0;
    do
    :: p < N ->
       lo[I(p, 0)] = NONE; hi[I(p, 0)] = NONE; lo[I(p, 1)] = NONE; hi[I(p, 1)] = NONE;
       m = 0;
       do
       :: m < MODES - 1 -> m++
       :: break
       od;
       roles(p, m);
       if
       :: win[p] = true
       :: win[p] = false
       fi;
       p++
    :: else -> break
    od;
    p = 0;
    do
    :: p < N -> run Open(p); p++
    :: else -> break
    od
  }
}
