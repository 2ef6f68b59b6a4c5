#!/usr/bin/python3
"""The MES's side of the line in the tests, over AMQP 1.0 (Qpid Proton):

  cfx_peer.py receive PORT QUEUE COUNT SECONDS
      takes messages from the durable queue QUEUE until COUNT have come,
      then a second more for any that should not; prints each as a JSON
      line: {"id", "durable", "subject", "encoding", "properties",
      "envelope"} (the envelope parsed, gunzipped when it says gzip).
      Exit 0 with COUNT or more, 1 when SECONDS passed first.
  cfx_peer.py mes PORT QUEUE REFUSE SECONDS
      answers every ValidateUnitsRequest on QUEUE: Failed for the serial
      REFUSE, Passed for the others, on the request's reply_to; prints
      "listening" once its receiver is attached, then each question's
      serial as it answers. Ends after SECONDS.
"""
import gzip
import json
import sys
import time
import uuid

from proton import Message
from proton.handlers import MessagingHandler
from proton.reactor import Container

# A message bigger than this is no message of the tests.
MAX_BODY = 4 << 20


def envelope_of(message):
    body = message.body
    if isinstance(body, memoryview):
        body = body.tobytes()
    if isinstance(body, str):
        body = body.encode()
    if body is None or len(body) > MAX_BODY:
        return None
    if message.content_encoding == "gzip":
        body = gzip.decompress(body)
    return json.loads(body)


class Peer(MessagingHandler):
    def __init__(self, port, queue, seconds):
        super().__init__(auto_accept=False)
        self.port, self.queue, self.seconds = port, queue, seconds
        self.ok = False

    def on_start(self, event):
        self.conn = event.container.connect("amqp://127.0.0.1:%s" % self.port, user="guest", password="guest",
                                            allow_insecure_mechs=True, reconnect=False)
        event.container.create_receiver(self.conn, "/amq/queue/" + self.queue)
        self.timer = event.container.schedule(self.seconds, self)
        self.container = event.container

    def on_timer_task(self, event):
        self.conn.close()

    def on_transport_error(self, event):
        print("transport error: %s" % event.transport.condition, file=sys.stderr)

    def on_link_error(self, event):
        print("link error: %s" % event.link.remote_condition, file=sys.stderr)
        self.conn.close()


class Receiver(Peer):
    def __init__(self, port, queue, count, seconds):
        super().__init__(port, queue, seconds)
        self.count, self.got = count, 0

    def on_message(self, event):
        m = event.message
        props = dict(m.properties or {})
        print(json.dumps({"id": str(m.id), "durable": m.durable, "subject": m.subject, "encoding": m.content_encoding,
                          "properties": props, "envelope": envelope_of(m)}), flush=True)
        self.accept(event.delivery)
        self.got += 1
        if self.got == self.count:
            self.ok = True
            self.timer.cancel()
            self.timer = self.container.schedule(1, self)


class StandIn(Peer):
    def __init__(self, port, queue, refuse, seconds):
        super().__init__(port, queue, seconds)
        self.refuse = refuse
        self.ok = True

    senders = {}

    def on_link_opened(self, event):
        if event.link.is_receiver:
            print("listening", flush=True)

    def on_message(self, event):
        request = envelope_of(event.message)
        self.accept(event.delivery)
        serial = request["MessageBody"]["PrimaryIdentifier"]
        refused = serial == self.refuse
        result = {"Result": "Failed" if refused else "Passed", "FailureCode": 7 if refused else 0,
                  "Message": "the unit skipped the programming step" if refused else "on route"}
        answer = {"MessageName": "CFX.InformationSystem.UnitValidation.ValidateUnitsResponse", "Version": "2.0",
                  "TimeStamp": time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime()),
                  "UniqueID": str(uuid.uuid4()), "Source": "factory.mes", "Target": request["Source"],
                  "RequestID": request["RequestID"],
                  "MessageBody": {"Result": {"Result": "Success", "ResultCode": 0, "Message": None},
                                  "PrimaryResult": result, "ValidationResults": []}}
        to = event.message.reply_to
        if to not in self.senders:
            self.senders[to] = self.container.create_sender(self.conn, to)
        reply = Message(body=json.dumps(answer).encode(), correlation_id=event.message.correlation_id,
                        content_type="application/json")
        self.senders[to].send(reply)
        print(serial, flush=True)


def main():
    what, port, queue = sys.argv[1], sys.argv[2], sys.argv[3]
    if what == "receive":
        peer = Receiver(port, queue, int(sys.argv[4]), float(sys.argv[5]))
    elif what == "mes":
        peer = StandIn(port, queue, sys.argv[4], float(sys.argv[5]))
    else:
        sys.exit("usage: cfx_peer.py receive|mes PORT QUEUE ...")
    Container(peer).run()
    sys.exit(0 if peer.ok else 1)


if __name__ == "__main__":
    main()
