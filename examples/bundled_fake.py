"""What the quickstarts share: the controller's address from the command
line, or else one of the test suite's fake controllers (tests/fakes/) on a
loopback address of its own."""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))


def loopback_ip():
    """A random loopback address (127.x.y.z): a fake there meets no other
    program's socket."""
    return f"127.{random.randint(16, 239)}.{random.randint(0, 249)}.{random.randint(2, 250)}"


def address_or_fake(start_fake):
    """The controller's address given as the first argument, and None; without
    one, the address of a fake controller that `start_fake(ip)` starts on a
    loopback address, and that fake."""
    if len(sys.argv) > 1:
        return sys.argv[1], None
    ip = loopback_ip()
    fake = start_fake(ip)
    print(f"no controller address given: using the fake controller on {ip}")
    return ip, fake
