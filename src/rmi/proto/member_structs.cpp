/*
 * Converts joint angles between formats by passing their nine values as an array through
 * convert_joints.
 */
#include "rmi/proto/member_structs.hpp"

namespace tarvik::rmi::proto {

JointAngles JointAngles::converted(JointFormat target, JointFormat source, const JointTemplate& axes) const {
    return from_array(convert_joints(target, source, axes, as_array()));
}

}  // namespace tarvik::rmi::proto
