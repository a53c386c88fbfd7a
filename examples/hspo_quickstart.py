"""Quickstart for HSPO, the controller's high-speed position output: start
the broker, hear one controller, print a few of its packets.

    python examples/hspo_quickstart.py [CONTROLLER_IP [LISTEN_ON]]

The controller sends its packets by UDP to an address and port set up on it;
LISTEN_ON is that address and port on this computer, "ip:port" (default
"0.0.0.0:6000"). Without a controller address it starts the fake sender of the
test suite on a loopback address and sends from it every 8 ms, as a
controller does.
"""
import math
import sys
import threading

from bundled_fake import loopback_ip
from tarvik import JointFormat, JointTemplate, hspo


def start_fake_controller(ip, listen_on):
    """Sends a joint and a position packet from `ip` to `listen_on` every
    8 ms until the returned function is called."""
    from fakes.hspo import HspoSender

    host, port = listen_on.rsplit(":", 1)
    sender = HspoSender(ip, (host, int(port)))
    done = threading.Event()

    def run():
        k = 0
        while not done.wait(0.008):
            k += 1
            joints = [math.radians(a) for a in (10 + k, 20, 5, 0, -90, 0, 0, 0, 0)]
            sender.joint(index=k, clock=8000 * k, joints=joints)
            sender.tcp(index=k, clock=8000 * k, x=500.0 + k, y=-12.5, z=300.0, yaw=180.0, pitch=0.0, roll=90.0)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()

    def stop():
        done.set()
        thread.join()
        sender.close()

    return stop


def main():
    fake = len(sys.argv) == 1
    if fake:
        ip, listen_on = loopback_ip(), f"{loopback_ip()}:6000"
        print(f"no controller address given: using the fake sender on {ip}")
    else:
        ip = sys.argv[1]
        listen_on = sys.argv[2] if len(sys.argv) > 2 else "0.0.0.0:6000"

    # One broker per process: a thread that receives every controller's packets.
    hspo.initialize_broker(listen_on)
    print("broker listening on", listen_on)
    # A receiver gets the packets of one controller, by its address; it counts
    # as connected while they keep coming (here: at most 0.5 s apart).
    receiver = hspo.HspoReceiver(ip, connection_timeout_secs=0.5)
    if fake:
        stop_fake = start_fake_controller(ip, listen_on)
    for _ in range(5):
        packet = receiver.joint.wait_for(2.0)
        if packet is None:
            print("no joint packet within 2 s")
            break
        degrees = " ".join(f"{a:.2f}" for a in packet.joints(JointFormat.FanucDeg, JointTemplate.SIX)[:6])
        print(f"joint packet {packet.index}, clock {packet.clock} us, degrees: {degrees}")

    # Each kind of packet has a channel of its own, buffered meanwhile.
    positions = receiver.tcp.recv_all()
    if positions:
        p = positions[-1]
        print(f"{len(positions)} position packets buffered, the newest: "
              f"X {p.x:.2f} Y {p.y:.2f} Z {p.z:.2f} yaw {p.yaw:.2f} pitch {p.pitch:.2f} roll {p.roll:.2f}")
    print("connected:", receiver.is_connected())

    if fake:
        stop_fake()
    hspo.destroy_broker()


if __name__ == "__main__":
    main()
