// topology.h: the kinds of coordinate both layers share: the topology codes,
// the size of a quaternion block and 2*pi.
//
// The single-tree layer names these TOPO_R, TOPO_S1, TOPO_P3, QEL_BLOCK_SIZE
// and QEL_TWO_PI, the planner API Topology::Line, Circle and Quaternion; both
// take their values from here, so a space built from the single-tree layer's
// codes means what those codes mean there.
#ifndef ZORVAT_TOPOLOGY_H
#define ZORVAT_TOPOLOGY_H

namespace Zorvat {

// Topology codes, one per coordinate.
constexpr int kLineCode = 1;        // a real line
constexpr int kCircleCode = 2;      // a circle: an angle of period 2*pi (times its scale)
constexpr int kQuaternionCode = 3;  // one of the four coordinates of a unit-quaternion
                                    // block; q and -q are the same rotation

// Coordinates in one quaternion block.
constexpr int kQuaternionBlockSize = 4;

// 2*pi as one double everywhere, so that every circle term of either layer
// wraps at the same value.
constexpr double kTwoPi = 6.283185307179586;

}  // namespace Zorvat

#endif  // ZORVAT_TOPOLOGY_H
