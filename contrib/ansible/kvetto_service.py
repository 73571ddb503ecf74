#!/usr/bin/python
# -*- coding: utf-8 -*-
# Manages one service of the Kvetto service manager of the machine it runs on, through
# that machine's kvetto-sc: what is there is read with kvetto-sc's --json, and only what
# differs is changed.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: kvetto_service
short_description: Manage a service of the Kvetto service manager
description:
  - Starts, stops and restarts one service registered with the Kvetto service manager
    (C(kvetto-scm)) of the managed machine, and sets its start type, its description and
    its failure actions.
  - Runs C(kvetto-sc) on the managed machine, with its arguments as a list (no shell).
    The service must exist already (C(kvetto-sc create), or the program's own C(-Install)).
  - Reads the service first and changes only what differs, so a second run with the same
    arguments reports C(changed=false). In check mode nothing is changed and C(changed)
    says whether something would have been.
  - Changes need a login that may change services (root); any login may read.
  - The manager is the machine's system manager, or the one of the platform root that
    C(KVETTO_ROOT) in the task's C(environment) names.
version_added: "0.1.0"
options:
  name:
    description: The service's name (its key name, not the display name).
    type: str
    required: true
  state:
    description:
      - C(started) starts the service unless it is running (or paused, or on its way to
        either), and waits until it has left C(START_PENDING).
      - C(stopped) stops it unless it is stopped or stopping; C(kvetto-sc stop) waits until
        it has stopped.
      - C(restarted) always stops (when it runs) and starts it again.
      - Without I(state) the service's state is left as it is.
    type: str
    choices: [started, stopped, restarted]
  start_type:
    description:
      - The values of C(kvetto-sc config start=). C(delayed-auto) is C(auto) with the
        delayed flag, started after the other automatic services.
    type: str
    choices: [auto, delayed-auto, demand, disabled]
  description:
    description: The service's description; the empty string removes it.
    type: str
  failure_actions:
    description:
      - What the manager does when the service fails, as C(kvetto-sc failure) takes it.
        The list replaces the service's whole list.
    type: dict
    suboptions:
      reset_period:
        description:
          - Seconds without a failure after which the count of failures starts again, or
            C(infinite) for never.
        type: raw
        required: true
      actions:
        description: One entry a failure, the last repeated for every later one.
        type: list
        elements: dict
        default: []
        suboptions:
          type:
            description: C(restart) the service, or C(none).
            type: str
            choices: [restart, none]
            required: true
          delay:
            description: Milliseconds to wait before the action.
            type: int
            default: 0
  timeout:
    description:
      - Seconds a start waits for the service to leave C(START_PENDING), and a stop for it
        to stop (kvetto-sc's C(--timeout)).
    type: int
    default: 30
  kvetto_sc:
    description: The path of C(kvetto-sc); by default it is looked up in C(PATH).
    type: path
notes:
  - Supports check mode.
author:
  - Kvetto developers
"""

EXAMPLES = r"""
- name: ToneSvcA runs, and starts at boot
  kvetto_service:
    name: ToneSvcA
    state: started
    start_type: auto

- name: Restarted after its first two failures, left stopped after the third
  kvetto_service:
    name: ToneSvcA
    description: Plays the tone of service A
    failure_actions:
      reset_period: 86400
      actions:
        - {type: restart, delay: 5000}
        - {type: restart, delay: 30000}
        - {type: none}

- name: The manager of another platform root
  kvetto_service:
    name: ToneSvcA
    state: stopped
  environment:
    KVETTO_ROOT: /srv/kvetto
"""

RETURN = r"""
status:
  description:
    - The service's state after the task, as C(kvetto-sc queryex NAME --json) gives it (the
      object of C(query) with the host's C(pid) and C(flags)).
    - In check mode, and whenever nothing changed, the state as it was found.
  returned: success
  type: dict
  sample: {"name": "ToneSvcA", "type": "WIN32_OWN_PROCESS", "state": "RUNNING",
           "controls_accepted": ["STOP"], "win32_exit_code": 0, "service_exit_code": 0,
           "checkpoint": 0, "wait_hint": 0, "pid": 4242, "flags": 0}
config:
  description: The service's registration, as C(kvetto-sc qc NAME --json) gives it.
  returned: success
  type: dict
  sample: {"name": "ToneSvcA", "start_type": "AUTO_START", "delayed": false,
           "binary_path_name": "\"/usr/bin/KvettoTone\"", "display_name": "Tone A"}
failure_actions:
  description: The failure actions, as C(kvetto-sc qfailure NAME --json) gives them
    (C(reset_period) null for infinite).
  returned: success, when I(failure_actions) is given
  type: dict
  sample: {"name": "ToneSvcA", "reset_period": 86400,
           "actions": [{"type": "RESTART", "delay": 5000}]}
description:
  description: The service's description, as C(kvetto-sc qdescription NAME --json) gives it.
  returned: success, when I(description) is given
  type: str
code:
  description: The Windows error code kvetto-sc reported (1060 for a service that does not
    exist, 5 for a login that may not change it).
  returned: failure, when kvetto-sc reported one
  type: int
  sample: 1060
"""

import json
import re
import time

from ansible.module_utils.basic import AnsibleModule

# start_type values as kvetto-sc's start= takes them, and as qc --json shows them
# (start_type, delayed).
START_TYPES = {
    "auto": ("AUTO_START", False),
    "delayed-auto": ("AUTO_START", True),
    "demand": ("DEMAND_START", None),
    "disabled": ("DISABLED", None),
}

# The states in which "started" holds already.
STARTED_STATES = ("RUNNING", "START_PENDING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED")

# The largest reset period that is a number of seconds: one more is "infinite".
MAX_RESET_PERIOD = 0xFFFFFFFE


class KvettoSc(object):
    """Runs kvetto-sc for one service and fails the module with its error."""

    def __init__(self, module, program):
        self.module = module
        self.program = program

    def run(self, *args):
        argv = [self.program] + list(args)
        # As given: run_command would otherwise expand ~ and $NAME in the arguments.
        rc, out, err = self.module.run_command(argv, expand_user_and_vars=False)
        if rc != 0:
            message = err.strip() or out.strip() or "kvetto-sc exited with %d" % rc
            found = re.search(r"error (\d+):", err)
            result = {"msg": message, "rc": rc, "cmd": argv, "stdout": out, "stderr": err}
            if found:
                result["code"] = int(found.group(1))
            self.module.fail_json(**result)
        return out

    def json(self, *args):
        out = self.run(*(args + ("--json",)))
        try:
            return json.loads(out)
        except ValueError as error:
            self.module.fail_json(msg="kvetto-sc %s printed no JSON: %s" % (args[0], error),
                                  stdout=out)


# What the result holds, and how each is read (one run of kvetto-sc each).
READERS = {
    "status": lambda sc, name: sc.json("queryex", name)[0],
    "config": lambda sc, name: sc.json("qc", name),
    "failure_actions": lambda sc, name: sc.json("qfailure", name),
    "description": lambda sc, name: sc.json("qdescription", name).get("description", ""),
}

# The part of the result that each verb changes.
CHANGES = {"config": "config", "description": "description", "failure": "failure_actions",
           "start": "status", "stop": "status", "restart": "status"}


def wanted_failure_actions(module, given):
    """The failure actions as kvetto-sc's failure takes them, and as qfailure shows them."""
    reset = given["reset_period"]
    if isinstance(reset, str) and reset.strip().lower() == "infinite":
        reset_arg, reset_json = "infinite", None
    else:
        try:
            seconds = int(reset)
        except (TypeError, ValueError):
            module.fail_json(msg="failure_actions.reset_period must be seconds or 'infinite', "
                                 "not %r" % (reset,))
        if seconds < 0 or seconds > MAX_RESET_PERIOD:
            module.fail_json(msg="failure_actions.reset_period must lie between 0 and %d "
                                 "seconds, or be 'infinite'" % MAX_RESET_PERIOD)
        reset_arg, reset_json = str(seconds), seconds
    actions = given.get("actions") or []
    for action in actions:
        if action["delay"] < 0 or action["delay"] > 0xFFFFFFFF:
            module.fail_json(msg="a failure action's delay must lie between 0 and %d ms"
                                 % 0xFFFFFFFF)
    args = ["reset=", reset_arg]
    if actions:
        args += ["actions=", "/".join("%s/%d" % (a["type"], a["delay"]) for a in actions)]
    shown = {
        "reset_period": reset_json,
        "actions": [{"type": a["type"].upper(), "delay": a["delay"]} for a in actions],
    }
    return args, shown


def start_type_differs(config, start_type):
    want_type, want_delayed = START_TYPES[start_type]
    if config.get("start_type") != want_type:
        return True
    return want_delayed is not None and bool(config.get("delayed")) != want_delayed


def await_started(module, sc, name, status, timeout):
    """Waits until a started service has left START_PENDING and gives its state; fails if
    it stopped instead."""
    deadline = time.monotonic() + timeout
    while status["state"] == "START_PENDING":
        if time.monotonic() >= deadline:
            module.fail_json(msg="%s is still START_PENDING after %d s" % (name, timeout),
                             status=status)
        time.sleep(0.2)
        status = READERS["status"](sc, name)
    if status["state"] in ("STOPPED", "STOP_PENDING"):
        module.fail_json(msg="%s did not start: it is %s (win32_exit_code %d, "
                             "service_exit_code %d)"
                             % (name, status["state"], status["win32_exit_code"],
                                status["service_exit_code"]),
                         status=status, code=status["win32_exit_code"])
    return status


def main():
    module = AnsibleModule(
        argument_spec=dict(
            name=dict(type="str", required=True),
            state=dict(type="str", choices=["started", "stopped", "restarted"]),
            start_type=dict(type="str", choices=list(START_TYPES)),
            description=dict(type="str"),
            failure_actions=dict(
                type="dict",
                options=dict(
                    reset_period=dict(type="raw", required=True),
                    actions=dict(
                        type="list", elements="dict", default=[],
                        options=dict(
                            type=dict(type="str", required=True, choices=["restart", "none"]),
                            delay=dict(type="int", default=0),
                        ),
                    ),
                ),
            ),
            timeout=dict(type="int", default=30),
            kvetto_sc=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    params = module.params
    name = params["name"]
    timeout = params["timeout"]
    if timeout < 1 or timeout > 86400:
        module.fail_json(msg="timeout must lie between 1 and 86400 seconds")
    program = params["kvetto_sc"] or module.get_bin_path("kvetto-sc", required=True)
    sc = KvettoSc(module, program)

    # The service as it is: its state and registration, and what the task sets besides.
    # A missing service fails here.
    parts = ["status", "config"]
    parts += [part for part in ("failure_actions", "description") if params[part] is not None]
    found = dict((part, READERS[part](sc, name)) for part in parts)

    # Every change as the kvetto-sc call that makes it.
    calls = []
    if params["start_type"] and start_type_differs(found["config"], params["start_type"]):
        calls.append(["config", name, "start=", params["start_type"]])
    if params["description"] is not None and found["description"] != params["description"]:
        calls.append(["description", name, params["description"]])
    if params["failure_actions"] is not None:
        args, shown = wanted_failure_actions(module, params["failure_actions"])
        current = found["failure_actions"]
        if (current.get("reset_period") != shown["reset_period"] or
                current.get("actions") != shown["actions"]):
            calls.append(["failure", name] + args)
    state = params["state"]
    if state == "started" and found["status"]["state"] not in STARTED_STATES:
        calls.append(["start", name])
    elif state == "stopped" and found["status"]["state"] not in ("STOPPED", "STOP_PENDING"):
        calls.append(["stop", name, "--timeout", str(timeout)])
    elif state == "restarted":
        calls.append(["restart", name, "--timeout", str(timeout)])

    if module.check_mode or not calls:
        module.exit_json(changed=bool(calls), **found)
    for call in calls:
        sc.run(*call)
    # What the calls changed, read again.
    for part in set(CHANGES[call[0]] for call in calls):
        found[part] = READERS[part](sc, name)
    if calls[-1][0] in ("start", "restart"):
        found["status"] = await_started(module, sc, name, found["status"], timeout)
    module.exit_json(changed=True, **found)


if __name__ == "__main__":
    main()
