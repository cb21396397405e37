#!/usr/bin/env python3
"""Checks of the Python configuration writer: element order, escaping, left-out elements."""

import os
import sys
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import configxml  # noqa: E402 (the path above makes it importable)


def minimal(**kw):
    settings = {"SwimlaneLatencyIngestion": False, "IngestionPeriod": "1s", "LogDirectory": "/l"}
    traps = {"LatencyHTTPTrap": configxml.trap("http://127.0.0.1:9/l", "lat"),
             "AbsenseHTTPTrap": configxml.trap("http://127.0.0.1:9/a", "abs")}
    targets = [{"key": "t1", "TelvantaApiAuthToken": "tok", "BrokerCN": "b1"}]
    return configxml.document(settings, traps, targets, **kw)


class ConfigXML(unittest.TestCase):
    def test_order_is_the_writers_not_the_callers(self):
        root = ET.fromstring(minimal())
        self.assertEqual([e.tag for e in root],
                         ["Features", "Timers", "Logging", "AbsenseHTTPTrap", "LatencyHTTPTrap",
                          "IngestionList"])
        self.assertEqual([e.tag for e in root.find("IngestionList/Detail")],
                         ["BrokerCN", "TelvantaApiAuthToken"])
        self.assertEqual([e.tag for e in root.find("AbsenseHTTPTrap")], list(configxml.TRAP_FIELDS))
        self.assertEqual(root.find("Features/SwimlaneLatencyIngestion").text, "false")

    def test_texts_and_attributes_are_escaped(self):
        doc = configxml.document({"LogDirectory": "/a&b<c>"}, {},
                                 [{"key": "k\"'&<", "IngestionURL": "http://h/?a=1&b=2"}],
                                 swimlanes=[("a\"&", configxml.trap("u", "l|ST[x:%s]<"))])
        root = ET.fromstring(doc)
        self.assertEqual(root.find("Logging/LogDirectory").text, "/a&b<c>")
        self.assertEqual(root.find("IngestionList/Detail").get("key"), "k\"'&<")
        self.assertEqual(root.find("IngestionList/Detail/IngestionURL").text, "http://h/?a=1&b=2")
        self.assertEqual(root.find("SwimlaneIngestion/Trap").get("mon_acc"), "a\"&")
        self.assertEqual(root.find("SwimlaneIngestion/Trap/Label").text, "l|ST[x:%s]<")

    def test_optional_sections(self):
        root = ET.fromstring(minimal())
        self.assertIsNone(root.find("SwimlaneIngestion"))
        self.assertIsNone(root.find("Metrics"))
        root = ET.fromstring(minimal(swimlanes=[], metrics={"ListenAddress": "127.0.0.1:1"}))
        self.assertEqual(len(root.find("SwimlaneIngestion")), 0)
        self.assertEqual(root.find("Metrics/ListenAddress").text, "127.0.0.1:1")
        self.assertIsNone(root.find("Metrics/StatusPage"))
        self.assertEqual(root[-1].tag, "Metrics")
        root = ET.fromstring(minimal(metrics={"StatusPage": True, "ListenAddress": "127.0.0.1:1"}))
        self.assertEqual([e.tag for e in root.find("Metrics")], ["ListenAddress", "StatusPage"])
        self.assertEqual(root.find("Metrics/StatusPage").text, "true")

    def test_misspelt_elements_are_refused(self):
        with self.assertRaises(ValueError):
            configxml.document({"IngestionPeriode": "1s"}, {}, [])
        with self.assertRaises(ValueError):
            configxml.document({}, {"LatencyTrap": configxml.trap("u", "l")}, [])
        with self.assertRaises(ValueError):
            configxml.document({}, {}, [{"key": "k", "BrokerCn": "b"}])


if __name__ == "__main__":
    unittest.main()
