#!/usr/bin/env python3
"""A management client's first contact with zelko_server: the health check
answers SERVING, server reflection lists the three management services, and
Ping answers the seed combined with the shared word.

Messages are written as protobuf bytes by hand, so that nothing but grpcio is
needed. Usage: smoke.py HOST:PORT; exit code 0 when both answers are right."""
import sys

import grpc

PING_KEY = 0x5A454C4B


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            return value, at


def field_one(data):
    """The value of varint field 1 of a message (0 when absent)."""
    at = 0
    while at < len(data):
        key, at = read_varint(data, at)
        value, at = read_varint(data, at)
        if key == (1 << 3):
            return value
    return 0


def main():
    address = sys.argv[1]
    with grpc.insecure_channel(address) as channel:
        grpc.channel_ready_future(channel).result(timeout=60)
        check = channel.unary_unary("/grpc.health.v1.Health/Check")
        status = field_one(check(b"", timeout=30))
        if status != 1:
            print(f"health: {status}, expected SERVING (1)")
            return 1
        reflection = channel.stream_stream(
            "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo")
        # ServerReflectionRequest{list_services: "*"} (field 7).
        answers = b"".join(reflection(iter([b"\x3a\x01*"]), timeout=30))
        for service in (b"zkapi.ZelkoAPIPublic", b"zkapi.ZelkoAPIPrivate",
                        b"zkapi.ZelkoAsyncAPI", b"grpc.health.v1.Health"):
            if service not in answers:
                print(f"reflection does not list {service.decode()}")
                return 1
        ping = channel.unary_unary("/zkapi.ZelkoAPIPublic/Ping")
        seed = 0x12345678
        answer = field_one(ping(bytes([0x08]) + varint(seed), timeout=30))
        if answer != seed ^ PING_KEY:
            print(f"ping: {answer:#x}, expected {seed ^ PING_KEY:#x}")
            return 1
    print("SERVING, services listed, ping ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
