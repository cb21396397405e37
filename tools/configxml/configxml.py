"""Writes corvane configuration files for the end-to-end tests and the benchmarks.

The caller gives plain data: the global settings by element name, the traps, the swimlane traps,
the targets and an optional Metrics section. The element order lives here (as in
src/testkit/configxml.cc), so a new element is added in these two writers only. Every text and
attribute is escaped. Settings, traps and target fields the caller leaves out are not written,
which is how a caller writes a configuration without the history elements.
"""

from xml.sax.saxutils import escape, quoteattr

# Sections of global settings, in the order the file has them.
SECTIONS = (
    ("Features", ("SwimlaneLatencyIngestion", "CanaryHistoryVisibility")),
    ("Timers", ("IngestionPeriod", "SearchAPIPeriod", "SearchTick", "SearchReceiveTick",
                "JitterMin", "JitterMax")),
    ("Pools", ("IngestionPool", "LatencySearchPool", "HistorySearchPool", "LatencyIngestion")),
    ("Logging", ("LogDirectory", "TopLevelLog", "Rotation", "Retention", "TopLogLevel")),
    ("LatencyError", ("MaxIngestionLatencyCount",)),
    ("TelvantaAPI", ("APIAppName", "APIURL", "APIDebug", "APIDelay", "APITimeout")),
)
TRAPS = ("AbsenseHTTPTrap", "LatencyHTTPTrap", "HistoryHTTPTrap")
TRAP_FIELDS = ("URL", "Timeout", "Label", "CheckCert", "CACertsFile")
TARGET_FIELDS = ("BrokerCN", "IngestionType", "StreamTagName", "MonitoringAccount", "BrokerName",
                 "IngestionURL", "SubmissionAddress", "IngestionCheckCert", "CACertsFile",
                 "IngestionTimeout", "TelvantaApiAuthToken")
METRICS_FIELDS = ("ListenAddress", "StatusPage")


def value(v):
    """The text of a value: booleans as the loader spells them, the rest as str() has them."""
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def trap(url, label, timeout=5, check=False, ca=""):
    """A trap's fields, for traps= and swimlanes=."""
    return {"URL": url, "Timeout": timeout, "Label": label, "CheckCert": check,
            "CACertsFile": ca}


def _known(given, names, where):
    unknown = set(given) - set(names)
    if unknown:
        # A misspelt element would otherwise go missing from the file without a word.
        raise ValueError("unknown %s element(s): %s" % (where, ", ".join(sorted(unknown))))


class _Writer:
    def __init__(self):
        self.lines = []

    def open(self, tag, depth, attrs=None):
        a = "".join(" %s=%s" % (k, quoteattr(value(v))) for k, v in (attrs or {}).items())
        self.lines.append("%s<%s%s>" % ("  " * depth, tag, a))

    def close(self, tag, depth):
        self.lines.append("%s</%s>" % ("  " * depth, tag))

    def fields(self, given, names, depth):
        for name in names:
            if name in given:
                self.lines.append("%s<%s>%s</%s>" % ("  " * depth, name, escape(value(given[name])),
                                                     name))

    def trap(self, tag, fields, depth, attrs=None):
        _known(fields, TRAP_FIELDS, tag)
        self.open(tag, depth, attrs)
        self.fields(fields, TRAP_FIELDS, depth + 1)
        self.close(tag, depth)


def document(settings, traps, targets, swimlanes=None, metrics=None, root="corvane"):
    """The configuration file's text, one element per line.

    settings: {element name: value} for the elements of SECTIONS; a section is written when
      any of its elements is given.
    traps: {tag: trap(...)} for the tags of TRAPS.
    targets: a list of {"key": ..., field name: value} with the fields of TARGET_FIELDS.
    swimlanes: None for no SwimlaneIngestion section, else a list (maybe empty) of
      (account, trap(...)).
    metrics: None for no Metrics section, else {field name: value} with METRICS_FIELDS.
    """
    _known(settings, [n for _, names in SECTIONS for n in names], "setting")
    _known(traps, TRAPS, "trap")
    w = _Writer()
    w.lines.append('<?xml version="1.0"?>')
    w.open(root, 0)
    for section, names in SECTIONS:
        if any(n in settings for n in names):
            w.open(section, 1)
            w.fields(settings, names, 2)
            w.close(section, 1)
    for tag in TRAPS:
        if tag in traps:
            w.trap(tag, traps[tag], 1)
    if swimlanes is not None:
        w.open("SwimlaneIngestion", 1)
        for account, t in swimlanes:
            w.trap("Trap", t, 2, {"mon_acc": account})
        w.close("SwimlaneIngestion", 1)
    w.open("IngestionList", 1)
    for t in targets:
        fields = {k: v for k, v in t.items() if k != "key"}
        _known(fields, TARGET_FIELDS, "target")
        w.open("Detail", 2, {"key": t["key"]})
        w.fields(fields, TARGET_FIELDS, 3)
        w.close("Detail", 2)
    w.close("IngestionList", 1)
    if metrics is not None:
        _known(metrics, METRICS_FIELDS, "Metrics")
        w.open("Metrics", 1)
        w.fields(metrics, METRICS_FIELDS, 2)
        w.close("Metrics", 1)
    w.close(root, 0)
    return "\n".join(w.lines) + "\n"
