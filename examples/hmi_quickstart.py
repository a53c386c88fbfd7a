"""Quickstart for the SNPX HMI client: connect, read and write a few
registers and I/O points, clear alarms, disconnect.

    python examples/hmi_quickstart.py [CONTROLLER_IP]

Without an address it starts the fake controller of the test suite on a
loopback address and talks to that.
"""
import os
import random
import sys

from tarvik import hmi


def start_fake_controller():
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, "..", "tests", "fakes"))
    from snpx import FakeSnpx  # noqa: E402

    ip = f"127.{random.randint(16, 239)}.{random.randint(0, 249)}.{random.randint(2, 250)}"
    fake = FakeSnpx(ip).start()
    fake.set_register(1, 1234)
    return fake


def main():
    fake = None
    if len(sys.argv) > 1:
        ip = sys.argv[1]
    else:
        fake = start_fake_controller()
        ip = fake.host
        print(f"no controller address given: using the fake controller on {ip}")

    driver = hmi.HmiDriver(ip)
    driver.connect(timeout_secs=2.0)
    print("connected:", driver.is_connected())

    # Every call returns a handle at once; wait() gives the value.
    print("R[1] =", driver.read(hmi.Register, 1).wait())
    driver.write(hmi.Register, 2, [10, -20, 30]).wait()
    print("R[2..4] =", driver.read(hmi.Register, 2, 3).wait())

    # Several requests in flight, then collect the answers.
    handles = [driver.read(hmi.Register, i) for i in range(1, 5)]
    print("R[1..4] one by one =", [h.wait_timeout(1.0) for h in handles])

    driver.write(hmi.DigitalOutput, 1, [True, False, True]).wait()
    print("DO[1..3] =", driver.read(hmi.DigitalOutput, 1, 3).wait())
    print("DI[0] =", driver.read(hmi.DigitalInput, 0).wait())
    print("AI[1] =", driver.read(hmi.AnalogInput, 1).wait())

    driver.clear_alarms().wait()
    print("alarms cleared")

    driver.disconnect()
    print("connected:", driver.is_connected())
    if fake is not None:
        fake.stop()


if __name__ == "__main__":
    main()
