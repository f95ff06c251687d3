// precision.h: the coordinate type an index of the planner API stores.
//
// A float index (the default) keeps four bytes a coordinate; a double index
// keeps eight and answers exactly over them, for coordinates whose float
// rounding would merge or move points (map-scale positions such as
// x = 455,000 m, y = 5,405,000 m, where a float step is half a metre).
// Either index takes float and double input: a double given to a float
// index is rounded once to the nearest float (a value beyond the float range
// becomes infinite and is refused or finds nothing, as an infinite input
// does), and a float given to a double index is widened exactly. The input
// is then brought to the canonical form (space.h) in the index's own type.
#ifndef ZORVAT_PLANNER_PRECISION_H
#define ZORVAT_PLANNER_PRECISION_H

namespace Zorvat {

enum class Precision {
  Float,   // coordinates stored as float
  Double,  // coordinates stored as double
};

}  // namespace Zorvat

#endif  // ZORVAT_PLANNER_PRECISION_H
