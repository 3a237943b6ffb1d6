#!/usr/bin/env python3
"""Checks the example DaemonSet against what a production review asks of it.

usage: daemonset_check.py DAEMONSET_YAML BOUNDS_HEADER

No schema-aware linter for Kubernetes manifests is packaged in Debian, so the fields that matter
are checked here by name and place, and the pod's and containers' keys against the API's, so that
a misspelt key (which the API server would drop with a warning) fails too.
"""

import re
import sys

import yaml

# The keys of the API's PodSpec and Container (core/v1) that a manifest may use.
POD_SPEC_KEYS = {
    'activeDeadlineSeconds', 'affinity', 'automountServiceAccountToken', 'containers',
    'dnsConfig', 'dnsPolicy', 'enableServiceLinks', 'ephemeralContainers', 'hostAliases',
    'hostIPC', 'hostNetwork', 'hostPID', 'hostUsers', 'hostname', 'imagePullSecrets',
    'initContainers', 'nodeName', 'nodeSelector', 'os', 'overhead', 'preemptionPolicy',
    'priority', 'priorityClassName', 'readinessGates', 'resourceClaims', 'restartPolicy',
    'runtimeClassName', 'schedulerName', 'schedulingGates', 'securityContext', 'serviceAccount',
    'serviceAccountName', 'setHostnameAsFQDN', 'shareProcessNamespace', 'subdomain',
    'terminationGracePeriodSeconds', 'tolerations', 'topologySpreadConstraints', 'volumes'}
CONTAINER_KEYS = {
    'args', 'command', 'env', 'envFrom', 'image', 'imagePullPolicy', 'lifecycle', 'livenessProbe',
    'name', 'ports', 'readinessProbe', 'resizePolicy', 'resources', 'restartPolicy',
    'securityContext', 'startupProbe', 'stdin', 'stdinOnce', 'terminationMessagePath',
    'terminationMessagePolicy', 'tty', 'volumeDevices', 'volumeMounts', 'workingDir'}
SECURITY_CONTEXT_KEYS = {
    'allowPrivilegeEscalation', 'appArmorProfile', 'capabilities', 'privileged', 'procMount',
    'readOnlyRootFilesystem', 'runAsGroup', 'runAsNonRoot', 'runAsUser', 'seLinuxOptions',
    'seccompProfile', 'windowsOptions'}
PROBE_KEYS = {'exec', 'failureThreshold', 'grpc', 'httpGet', 'initialDelaySeconds',
              'periodSeconds', 'successThreshold', 'tcpSocket', 'terminationGracePeriodSeconds',
              'timeoutSeconds'}

UNITS = {'Ki': 1 << 10, 'Mi': 1 << 20, 'Gi': 1 << 30}

problems = []


def check(condition, what):
    if not condition:
        problems.append(what)
    return condition


def memory_bytes(quantity):
    match = re.fullmatch(r'(\d+)(Ki|Mi|Gi)?', str(quantity))
    if not match:
        return None
    return int(match.group(1)) * UNITS.get(match.group(2), 1)


def default_outage_bytes(bounds_header):
    text = open(bounds_header).read()
    match = re.search(r'kDefaultOutageBufferBytes\s*=\s*([\d\s*]+);', text)
    value = 1
    for factor in match.group(1).split('*'):
        value *= int(factor)
    return value


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    docs = [d for d in yaml.safe_load_all(open(sys.argv[1])) if d]
    by_kind = {}
    for d in docs:
        by_kind.setdefault(d.get('kind'), []).append(d)
    if not check(len(by_kind.get('DaemonSet', [])) == 1, 'one DaemonSet'):
        return report()
    ds = by_kind['DaemonSet'][0]
    template = ds['spec']['template']
    check(ds['spec']['selector']['matchLabels'].items() <= template['metadata']['labels'].items(),
          "the selector matches the template's labels")
    pod = template['spec']
    for key in pod:
        check(key in POD_SPEC_KEYS, f'pod spec key {key} is not in the API')
    check(pod.get('automountServiceAccountToken') is False, 'automountServiceAccountToken: false')
    check((pod.get('securityContext') or {}).get('seccompProfile', {}).get('type') == 'RuntimeDefault',
          'seccompProfile RuntimeDefault for the pod')
    priority = pod.get('priorityClassName')
    check(priority and any(p['metadata']['name'] == priority for p in by_kind.get('PriorityClass', [])),
          'a priorityClassName, with its PriorityClass in the example')

    volumes = {v['name']: v for v in pod.get('volumes', [])}
    containers = pod.get('initContainers', []) + pod['containers']
    for c in containers:
        name = c['name']
        for key in c:
            check(key in CONTAINER_KEYS, f'container {name}: key {key} is not in the API')
        sc = c.get('securityContext', {})
        for key in sc:
            check(key in SECURITY_CONTEXT_KEYS, f'container {name}: securityContext key {key}')
        check(sc.get('allowPrivilegeEscalation') is False, f'{name}: allowPrivilegeEscalation false')
        check(sc.get('readOnlyRootFilesystem') is True, f'{name}: readOnlyRootFilesystem')
        check(sc.get('capabilities', {}).get('drop') == ['ALL'], f'{name}: every capability dropped')
        check(not sc.get('privileged'), f'{name}: not privileged')
        resources = c.get('resources', {})
        for side in ('requests', 'limits'):
            for what in ('cpu', 'memory'):
                check(what in resources.get(side, {}), f'{name}: {side} of {what}')
        for mount in c.get('volumeMounts', []):
            check(mount['name'] in volumes, f'{name}: mounts the declared volume {mount["name"]}')

    daemon = next((c for c in pod['containers'] if c['name'] == 'tolvaren-master'), None)
    if not check(daemon is not None, 'the tolvaren-master container'):
        return report()
    sc = {**(pod.get('securityContext') or {}), **daemon.get('securityContext', {})}
    check(sc.get('runAsNonRoot') is True and sc.get('runAsUser', 0) != 0,
          'the daemon runs as a user other than root (runAsNonRoot)')

    ports = {p.get('name'): p['containerPort'] for p in daemon.get('ports', [])}
    check('metrics' in ports, 'the metrics port is declared')
    for probe, path in (('livenessProbe', '/livez'), ('readinessProbe', '/readyz')):
        spec = daemon.get(probe, {})
        for key in spec:
            check(key in PROBE_KEYS, f'{probe} key {key}')
        get = spec.get('httpGet', {})
        check(get.get('path') == path, f'{probe} on {path}')
        check(get.get('port') in ports or get.get('port') in ports.values(),
              f'{probe} on a declared port')

    # metrics_listen names the declared port, on the pod's address (not the loopback, which the
    # kubelet's probes cannot reach).
    text = '\n'.join(str(arg) for c in containers for arg in c.get('command', []) + c.get('args', []))
    text += ''.join(v for cm in by_kind.get('ConfigMap', []) for v in cm.get('data', {}).values())
    listen = re.findall(r'metrics_listen\s*=\s*([^\s"\']+)', text)
    check(listen and all(l.endswith(f':{ports.get("metrics")}') for l in listen),
          'metrics_listen on the metrics port')
    check(listen and not any(l.startswith(('127.', '[::1]', '/')) for l in listen),
          "metrics_listen on the pod's address")

    # The configuration (inst_id is saved into it) and the spool are on the node.
    mounts = {m['mountPath']: volumes.get(m['name'], {}) for m in daemon.get('volumeMounts', [])}
    config_path, socket_path = daemon['command'][1], daemon['command'][2]
    config = ''.join(v for cm in by_kind.get('ConfigMap', []) for v in cm.get('data', {}).values())

    def on_node(path):
        best = max((m for m in mounts if path == m or path.startswith(m.rstrip('/') + '/')),
                   key=len, default=None)
        return best is not None and 'hostPath' in mounts[best]

    check(on_node(config_path), f'the configuration {config_path} (inst_id) on a hostPath')
    check(on_node(socket_path), f'the agent socket {socket_path} on a hostPath')
    spool = re.search(r'spool_dir\s*=\s*(\S+)', config)
    check(spool and on_node(spool.group(1)), 'spool_dir on a hostPath')

    # The memory the queue may hold fits: the request holds a full outage queue and the idle
    # daemon, the limit at least that.
    outage = re.search(r'outage_buffer_kib\s*=\s*(\d+)', config)
    queue = int(outage.group(1)) * 1024 if outage else default_outage_bytes(sys.argv[2])
    idle = 8 << 20
    request = memory_bytes(daemon['resources']['requests'].get('memory'))
    limit = memory_bytes(daemon['resources']['limits'].get('memory'))
    check(request is not None and request >= queue + idle,
          f'the memory request holds the outage queue ({queue} bytes) and the idle daemon')
    check(limit is not None and request is not None and limit >= 2 * (queue + idle) and limit >= request,
          'the memory limit leaves room above the outage queue')
    return report()


def report():
    for p in problems:
        print(f'daemonset: missing or wrong: {p}')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
