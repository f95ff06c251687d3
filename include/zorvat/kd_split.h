// kd_split.h: the five rules that choose how a kd-tree cell is divided.
//
// A rule picks the cutting coordinate, the cutting value and the number of
// points that go to the low side, and permutes the cell's stretch of the
// tree's index array so that the low side comes first. Rules treat every
// coordinate as a plain number; topologies matter only to the tree's
// bookkeeping and to the search. Every float and double step is part of the
// contract: two builds of the same points must give the same tree bit for bit.
#ifndef ZORVAT_KD_SPLIT_H
#define ZORVAT_KD_SPLIT_H

#include "QEL.h"

namespace Zorvat {

// The rule a caller of the tree's data constructor asks for. The underlying
// type is fixed so that every int, -1 and 6 included, is a value of the type
// that the data constructor can receive and refuse.
enum QELsplitRule : int {
  QEL_SPLIT_KD = 0,        // kd_split
  QEL_SPLIT_MIDPT = 1,     // midpt_split
  QEL_SPLIT_FAIR = 2,      // fair_split
  QEL_SPLIT_SL_MIDPT = 3,  // sl_midpt_split
  QEL_SPLIT_SL_FAIR = 4,   // sl_fair_split
  QEL_SPLIT_DEFAULT = 5    // sl_midpt_split
};

// The common signature of the rules. On return the first low_count entries of
// idx are the low side: each has a value of at most cut_value along cut_coord,
// and each high-side point a value of at least cut_value. Points and box are
// never changed.
// Requires: n >= 2, dim >= 1, box is the cell of the n indexed points.
typedef void (*QELsplitFunction)(QELpts points, int* idx, const QELorthRect& box, int n, int dim,
                                 int& cut_coord, QELcoord& cut_value, int& low_count);

// Median along the coordinate of greatest spread; low_count = n/2.
void kd_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
              QELcoord& cut_value, int& low_count);

// Midpoint of a longest side (the one of greatest spread among them), with the
// balanced low_count. May leave one side empty, also with a cut on the cell's
// own bound (a midpoint that rounds onto it); the builder redoes such cuts. A
// box whose lengths are NaN gives cut_coord 0.
void midpt_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                 QELcoord& cut_value, int& low_count);

// Sliding midpoint: as midpt_split, but a cut that would leave one side empty
// slides onto the nearest point, so on NaN-free input both sides always hold
// points.
void sl_midpt_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                    QELcoord& cut_value, int& low_count);

// Fair split: a cut that keeps both children's aspect ratios bounded, as near
// the median as the fair bounds allow. May leave one side empty, also with a
// cut on the cell's own bound when the cell's other sides are 0 (identical
// points, for one); the builder redoes such cuts.
void fair_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                QELcoord& cut_value, int& low_count);

// Sliding fair split: as fair_split, with cuts beyond the points slid onto
// the nearest one. May leave the high side empty, also with a cut on the
// cell's high bound; the builder redoes such cuts.
void sl_fair_split(QELpts points, int* idx, const QELorthRect& box, int n, int dim, int& cut_coord,
                   QELcoord& cut_value, int& low_count);

}  // namespace Zorvat

#endif  // ZORVAT_KD_SPLIT_H
