"""Quickstart for the RMI client: connect, read the controller's status,
send a few packets at once, read where the robot is and an input, set an
output, disconnect.

    python examples/rmi_quickstart.py [CONTROLLER_IP [--move]]

Without an address it starts the fake controller of the test suite on a
loopback address and talks to that. It also queues a short motion there; a
real robot moves only when --move is given (a small relative move, slowly).
"""
import sys

from bundled_fake import address_or_fake
from tarvik import JointFormat, JointTemplate, rmi


def start_fake_controller(ip):
    from fakes.rmi import FakeRmi

    return FakeRmi(ip).start()


def robot_state_and_io(driver):
    """Reads the joint angles and the Cartesian position of the tool, reads
    digital input 81 and switches digital output 2 on."""
    reply = driver.send(rmi.FrcReadJointAngles()).wait_timeout(2.0)
    # The controller reports FANUC-convention degrees (J3 measured from J2);
    # joints() converts to any joint format, here degrees as reported.
    joints = reply.joints(JointFormat.FanucDeg, JointTemplate.SIX)
    print("joint angles (deg):", " ".join(f"J{i} {getattr(joints, f'j{i}'):.2f}" for i in range(1, 7)))

    cart = driver.send(rmi.FrcReadCartesianPosition()).wait_timeout(2.0)
    p, c = cart.pos, cart.config
    print(f"position (mm, deg): X {p.x:.3f} Y {p.y:.3f} Z {p.z:.3f} W {p.w:.3f} P {p.p:.3f} R {p.r:.3f}"
          f" | UTool {c.u_tool_number} UFrame {c.u_frame_number}")

    din = driver.send(rmi.FrcReadDIN(81)).wait_timeout(2.0)
    print(f"DI[{din.port_number}]:", "ON" if din.port_value else "OFF")

    # A refused write (say, a port the controller lacks) raises RuntimeError
    # with the controller's error text.
    driver.send(rmi.FrcWriteDOUT(port_num=2, port_val=rmi.OnOff.ON)).wait_timeout(2.0)
    print("DO[2] set ON")


def queue_short_motion(driver):
    """A joint move, a linear move and a wait, queued at once. The driver
    numbers each instruction (SequenceID 1, 2, 3 ... from the connect); the
    controller acknowledges each, in that order, once it has run it."""
    # A controller takes instructions once RMI is initialised.
    driver.send(rmi.FrcInitialize()).wait_timeout(5.0)
    joint_step = rmi.JointAngles(JointFormat.FanucDeg, JointTemplate.SIX, 5.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    moves = [
        ("joint move", rmi.FrcJointRelativeJRep(joint_step, rmi.SpeedType.MMSec, 50, rmi.TermType.FINE, 0)),
        ("linear move", rmi.FrcLinearRelative(rmi.Configuration(), rmi.Position(x=10.0), rmi.SpeedType.MMSec, 50,
                                              rmi.TermType.FINE, 0)),
        ("wait", rmi.FrcWaitTime(0.5)),
    ]
    handles = [(label, driver.send(instruction)) for label, instruction in moves]
    # Motions take their time on a robot: wait generously.
    acks = [f"{label} #{handle.wait_timeout(30.0).sequence_id}" for label, handle in handles]
    print("motion acknowledged in order:", ", ".join(acks))


def main():
    ip, fake = address_or_fake(start_fake_controller)

    config = rmi.RmiDriverConfig(ip, timeout_secs=2.0)
    driver = rmi.RmiDriver(config)
    reply = driver.connect()
    print(f"connected: RMI {reply.major_version}.{reply.minor_version}, session port {reply.port_number}")

    # send() returns a handle at once; wait_timeout() gives the typed reply
    # (a refusal by the controller raises RuntimeError with its text).
    status = driver.send(rmi.FrcGetStatus()).wait_timeout(2.0)
    print("servo ready:", status.servo_ready, "| TP mode:", status.tp_mode,
          "| tools:", status.number_utool, "| frames:", status.number_uframe)

    # Several packets in flight (up to config.buffer_cnt on the wire), then
    # collect the replies in order.
    queue = rmi.RmiHandleQueue()
    for _ in range(3):
        queue.push(driver.send(rmi.FrcGetStatus()))
    print("statuses read together:", len(queue.wait_all_timeout(2.0)))

    robot_state_and_io(driver)

    if fake is not None or "--move" in sys.argv[2:]:
        queue_short_motion(driver)

    bye = driver.disconnect()
    print("disconnected, controller said ErrorID", bye.get().error_id, "| connected:", driver.is_connected())
    if fake is not None:
        fake.stop()


if __name__ == "__main__":
    main()
