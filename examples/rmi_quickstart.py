"""Quickstart for the RMI client: connect, read the controller's status,
send a few packets at once, disconnect.

    python examples/rmi_quickstart.py [CONTROLLER_IP]

Without an address it starts the fake controller of the test suite on a
loopback address and talks to that.
"""
import os
import random
import sys

from tarvik import rmi


def start_fake_controller():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests"))
    from fakes.rmi import FakeRmi  # noqa: E402

    ip = f"127.{random.randint(16, 239)}.{random.randint(0, 249)}.{random.randint(2, 250)}"
    return FakeRmi(ip).start()


def main():
    fake = None
    if len(sys.argv) > 1:
        ip = sys.argv[1]
    else:
        fake = start_fake_controller()
        ip = fake.host
        print(f"no controller address given: using the fake controller on {ip}")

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

    bye = driver.disconnect()
    print("disconnected, controller said ErrorID", bye.get().error_id, "| connected:", driver.is_connected())
    if fake is not None:
        fake.stop()


if __name__ == "__main__":
    main()
