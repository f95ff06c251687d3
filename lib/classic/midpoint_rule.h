// midpoint_rule.h: the constants of the midpoint rules, for the two places
// that run them: the rules themselves (kd_split.cpp) and the data
// constructor's run of the sliding midpoint on its own rows (kd_tree.cpp).
//
// Private to the library: a side counts as longest from kLongSideFraction of
// the longest one on, so that sides differing only by rounding compete on
// spread instead of on length; the best spread starts at kMidptStartSpread,
// below every spread, so the first longest side is taken even when every
// spread is 0.
#ifndef ZORVAT_MIDPOINT_RULE_H
#define ZORVAT_MIDPOINT_RULE_H

namespace Zorvat {

constexpr double kLongSideFraction = 0.999;
constexpr float kMidptStartSpread = -1.0f;

}  // namespace Zorvat

#endif
