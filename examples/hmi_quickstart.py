"""Quickstart for the SNPX HMI client: connect, read and write a few
registers and I/O points, clear alarms, disconnect.

    python examples/hmi_quickstart.py [CONTROLLER_IP]

Without an address it starts the fake controller of the test suite on a
loopback address and talks to that.
"""
from bundled_fake import address_or_fake
from tarvik import hmi


def start_fake_controller(ip):
    from fakes.snpx_asg import FakeSnpxAsg, position_image

    fake = FakeSnpxAsg(ip).start()
    fake.set_register(1, 1234)
    fake.set_value("PR[1]", position_image(xyzwpr=(550.0, -120.5, 300.25, 180.0, 0.0, 90.0), turns=(0, 0, 0),
                                           joints=(10.0, 20.0, -30.0, 0.0, 45.0, 90.0, 0.0, 0.0, 0.0), uf=1, ut=2))
    return fake


def main():
    ip, fake = address_or_fake(start_fake_controller)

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

    # ASG variables: controller variables mapped onto registers, read and
    # written as Python values.
    pr = driver.register_asg(hmi.PositionData, False, index=1, timeout_secs=1.0)
    pos = pr.read(driver).wait()
    print("PR[1] cartesian =", pos.cartesian)
    print("PR[1] joints    =", pos.joint)
    sr = driver.register_asg(str, index=1, timeout_secs=1.0)
    sr.write(driver, "hello from tarvik").wait()
    print("SR[1] =", repr(sr.read(driver).wait()))

    driver.clear_alarms().wait()
    print("alarms cleared")

    driver.disconnect()
    print("connected:", driver.is_connected())
    if fake is not None:
        fake.stop()


if __name__ == "__main__":
    main()
