#!/usr/bin/python3
"""A fake BlueZ for the link's tests, on the bus that DBUS_SYSTEM_BUS_ADDRESS
names: python-dbusmock's bluez5 template with an adapter, a chest strap and a
lamp. The strap has the PMD service with its control point and data
characteristic; it answers the settings request through a Value change of
the control point and, after the start command, notifies one ECG frame of 73
samples every 73/130 s (a synthetic beat of 120 samples: 65 bpm).

--scenario picks misbehaviours, as comma-separated switches:
  normal                    none of the below
  no-adapter                BlueZ without an adapter
  powered-off               the adapter is switched off
  never-resolve             Connect works, but the services never resolve
  notify-not-permitted      StartNotify on the data characteristic is refused
  start-not-permitted       the ECG start command is refused (NotPermitted)
  no-frames                 the strap accepts the start command, but sends no frame
  drop-on-settings          the strap's link drops when the settings request arrives
  already-connected         the strap is connected (by someone else) from the start
  slow-connect              the first Connect is answered only after 6 s (a second
                            one meanwhile gets InProgress); Disconnect cancels it
  connect-in-progress       someone else is connecting the strap: the first Connect
                            gets InProgress, and the strap connects 300 ms later
  removed-while-connecting  Connect works, then BlueZ removes the device object
  forgotten                 the strap's object is missing until discovery finds it
  late-adapter              no adapter until SIGUSR2 adds one, with the devices
  second-adapter            hci0 is off and empty; hci1 is on, with the devices
  paired-others             a paired pair of headphones is known, and nothing advertises
  hold-stop                 StopNotify is not answered until SIGUSR2

While the adapter discovers, the lamp and the strap (unless connected, or
with paired-others) advertise: their RSSI changes every 150 ms.

--events FILE receives one line per thing the fake did: "ready", "call
<Method> <path> [bytes in hex]", "frame <index> <time.time()>"; a call to an
object that does not exist is written "call <Method> <path> (no object)".
SIGUSR1 drops the strap's link (Connected and ServicesResolved go false).
"""
import argparse
import math
import signal
import struct
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import dbusmock
from dbusmock import mockobject

BLUEZ = 'org.bluez'
MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'

STRAP_ADDRESS = 'E4:2F:1A:0A:1B:2C'
STRAP_NAME = 'Polar H10 0A1B2C3D'
LAMP_ADDRESS = '3C:71:BF:10:20:30'
LAMP_NAME = 'Desk Lamp'

# BlueZ writes UUIDs in lower case.
PMD_SERVICE = 'fb005c80-02e7-f387-1cad-8acd2d8df0c8'
PMD_CONTROL = 'fb005c81-02e7-f387-1cad-8acd2d8df0c8'
PMD_DATA = 'fb005c82-02e7-f387-1cad-8acd2d8df0c8'

SAMPLE_RATE = 130
FRAME_SAMPLES = 73
BEAT_SAMPLES = 120


def beat():
    """One beat in microvolts: P, Q, R, S and T waves, R at 0.30 s."""
    waves = [(120.0, -0.20, 0.025), (-150.0, -0.03, 0.008), (1400.0, 0.0, 0.009),
             (-350.0, 0.03, 0.009), (300.0, 0.25, 0.045)]
    out = []
    for k in range(BEAT_SAMPLES):
        t = k / SAMPLE_RATE - 0.30
        out.append(round(sum(h * math.exp(-0.5 * ((t - c) / w) ** 2) for h, c, w in waves)))
    return out


class FakeStrap:
    def __init__(self, switches, events, manager, device_path):
        self.switches = switches
        self.events = events
        self.manager = manager
        self.path = device_path
        self.service = device_path + '/service0010'
        self.control = self.service + '/char0011'
        self.data = self.service + '/char0014'
        self.notifying = set()
        self.frames_from = None  # time.time() of the first frame while streaming
        self.sent = 0
        self.pattern = beat()
        self.held_connect = None  # the message of a Connect not answered yet
        self.connects = 0

    def note(self, line):
        self.events.write(line + '\n')
        self.events.flush()

    def device(self):
        return mockobject.objects[self.path]

    def set_device(self, **values):
        props = self.device().props[DEVICE_IFACE]
        changed = {}
        for name, value in values.items():
            props[name] = dbus.Boolean(value, variant_level=1)
            changed[name] = dbus.Boolean(value, variant_level=1)
        self.device().EmitSignal(PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [DEVICE_IFACE, changed, []])

    def set_value(self, path, value):
        obj = mockobject.objects[path]
        array = dbus.Array(value, signature='y', variant_level=1)
        obj.props[CHAR_IFACE]['Value'] = array
        obj.EmitSignal(PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [CHAR_IFACE, {'Value': array}, []])

    # Device1
    def connect(self, _device):
        self.note('call Connect ' + self.path)
        self.connects += 1
        if self.held_connect is not None:
            raise dbus.exceptions.DBusException('In Progress', name='org.bluez.Error.InProgress')
        if 'connect-in-progress' in self.switches and self.connects == 1:
            GLib.timeout_add(300, lambda: self.connect_now() and False)
            raise dbus.exceptions.DBusException('In Progress', name='org.bluez.Error.InProgress')
        if self.device().props[DEVICE_IFACE]['Connected']:
            raise dbus.exceptions.DBusException('Already Connected', name='org.bluez.Error.AlreadyConnected')
        self.connect_now()

    def connect_now(self):
        self.set_device(Connected=True)
        if 'removed-while-connecting' in self.switches:
            GLib.timeout_add(50, lambda: self.remove_device() and False)
        elif 'never-resolve' not in self.switches:
            GLib.timeout_add(30, self.resolve)

    def hold_connect(self, bus, message):
        """The first Connect of slow-connect: answered after 6 s, unless cancelled."""
        self.note('call Connect ' + self.path)
        self.connects += 1
        self.held_connect = message

        def late():
            if self.held_connect is message:
                self.held_connect = None
                self.note('late connection')
                self.connect_now()
                bus.send_message(dbus.lowlevel.MethodReturnMessage(message))
            return False
        GLib.timeout_add(6000, late)

    def remove_device(self):
        self.note('removed ' + self.path)
        self.manager.RemoveObject(self.path)
        self.manager.EmitSignal(MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                                [dbus.ObjectPath(self.path), [DEVICE_IFACE]])

    def disconnect(self, _device):
        self.note('call Disconnect ' + self.path)
        if self.held_connect is not None:
            # BlueZ's way to cancel a connection under way.
            held, self.held_connect = self.held_connect, None
            self.bus.send_message(dbus.lowlevel.ErrorMessage(held, 'org.bluez.Error.Failed', 'Operation aborted'))
            return
        if not self.device().props[DEVICE_IFACE]['Connected']:
            raise dbus.exceptions.DBusException('Not Connected', name='org.bluez.Error.NotConnected')
        self.drop()

    def drop(self):
        self.frames_from = None
        self.notifying.clear()
        self.set_device(Connected=False, ServicesResolved=False)
        for path in (self.control, self.data, self.service):
            if path in mockobject.objects:
                iface = SERVICE_IFACE if path == self.service else CHAR_IFACE
                self.manager.RemoveObject(path)
                self.manager.EmitSignal(MANAGER_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), [iface]])

    def resolve(self):
        if self.service in mockobject.objects:
            return False
        self.add(self.service, SERVICE_IFACE, {
            'UUID': dbus.String(PMD_SERVICE, variant_level=1),
            'Primary': dbus.Boolean(True, variant_level=1),
            'Device': dbus.ObjectPath(self.path, variant_level=1),
        }, [])
        for path, uuid, flags in ((self.control, PMD_CONTROL, ['write', 'indicate']), (self.data, PMD_DATA, ['notify'])):
            self.add(path, CHAR_IFACE, {
                'UUID': dbus.String(uuid, variant_level=1),
                'Service': dbus.ObjectPath(self.service, variant_level=1),
                'Flags': dbus.Array(flags, signature='s', variant_level=1),
                'Notifying': dbus.Boolean(False, variant_level=1),
                'Value': dbus.Array([], signature='y', variant_level=1),
                'MTU': dbus.UInt16(247, variant_level=1),
            }, [
                ('StartNotify', '', '', lambda obj, p=path: self.start_notify(p)),
                ('StopNotify', '', '', lambda obj, p=path: self.stop_notify(p)),
                ('WriteValue', 'aya{sv}', '', lambda obj, value, options, p=path: self.write_value(p, value, options)),
            ])
        self.set_device(ServicesResolved=True)
        return False

    def add(self, path, iface, props, methods):
        self.manager.AddObject(path, iface, props, methods)
        self.manager.EmitSignal(MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                                [dbus.ObjectPath(path), {iface: props}])

    # GattCharacteristic1
    def start_notify(self, path):
        self.note('call StartNotify ' + path)
        if path == self.data and 'notify-not-permitted' in self.switches:
            raise dbus.exceptions.DBusException('Not permitted', name='org.bluez.Error.NotPermitted')
        self.notifying.add(path)

    def stop_notify(self, path):
        self.note('call StopNotify ' + path)
        self.notifying.discard(path)

    def write_value(self, path, value, options):
        data = bytes(value)
        self.note('call WriteValue %s %s type=%s' % (path, data.hex(), options.get('type', '')))
        if path != self.control:
            return
        if data == b'\x01\x00':
            if 'drop-on-settings' in self.switches:
                self.drop()
                return
            GLib.timeout_add(20, lambda: self.set_value(self.control, [0xF0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x82, 0x00]) and False)
        elif data[:1] == b'\x02':
            if 'start-not-permitted' in self.switches:
                raise dbus.exceptions.DBusException('Not permitted', name='org.bluez.Error.NotPermitted')
            GLib.timeout_add(20, lambda: self.set_value(self.control, [0xF0, 0x02, 0x00, 0x00, 0x00]) and False)
            if 'no-frames' not in self.switches:
                self.frames_from = time.time()
                self.sent = 0

    def tick(self):
        if self.frames_from is not None and self.data in self.notifying:
            due = int((time.time() - self.frames_from) * SAMPLE_RATE / FRAME_SAMPLES) + 1
            while self.sent < due:
                first = self.sent * FRAME_SAMPLES
                samples = [self.pattern[(first + i) % BEAT_SAMPLES] for i in range(FRAME_SAMPLES)]
                frame = bytes([0x00]) + struct.pack('<Q', first) + bytes([0x00])
                frame += b''.join(struct.pack('<i', v)[:3] for v in samples)
                self.note('frame %d %.6f' % (self.sent, time.time()))
                self.set_value(self.data, list(frame))
                self.sent += 1
        return True


HEADPHONES_ADDRESS = '00:1B:66:AA:BB:CC'


class FakeBluez:
    def __init__(self, switches, events, bus, manager):
        self.switches = switches
        self.events = events
        self.bus = bus
        self.manager = manager
        self.strap = None
        self.adapter = None
        self.discovering = False
        self.held_stops = []
        bus.add_message_filter(self.filter)

    def note(self, line):
        self.events.write(line + '\n')
        self.events.flush()

    def add_adapter(self):
        if 'second-adapter' in self.switches:
            off = self.manager.AddAdapter('hci0', 'fake host (off)')
            mockobject.objects[off].props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(False, variant_level=1)
            name = 'hci1'
        else:
            name = 'hci0'
        self.adapter = self.manager.AddAdapter(name, 'fake host')
        if 'powered-off' in self.switches:
            mockobject.objects[self.adapter].props[ADAPTER_IFACE]['Powered'] = dbus.Boolean(False, variant_level=1)
        adapter_obj = mockobject.objects[self.adapter]
        for method in ('SetDiscoveryFilter', 'StartDiscovery', 'StopDiscovery'):
            original = adapter_obj.methods[ADAPTER_IFACE][method]

            def logged(obj, *call_args, method=method, code=original[2]):
                self.note('call %s %s' % (method, ' '.join(str(a) for a in call_args)))
                result = code(obj, *call_args)
                if method != 'SetDiscoveryFilter':
                    self.discovery(method == 'StartDiscovery')
                return result
            adapter_obj.AddMethod(ADAPTER_IFACE, method, original[0], original[1], logged)
        self.manager.AddDevice(name, LAMP_ADDRESS, LAMP_NAME)
        if 'paired-others' in self.switches:
            headphones = self.manager.AddDevice(name, HEADPHONES_ADDRESS, 'Headphones')
            mockobject.objects[headphones].props[DEVICE_IFACE]['Paired'] = dbus.Boolean(True, variant_level=1)
        path = '/org/bluez/%s/dev_%s' % (name, STRAP_ADDRESS.replace(':', '_'))
        self.strap = FakeStrap(self.switches, self.events, self.manager, path)
        self.strap.bus = self.bus
        if 'forgotten' not in self.switches:
            self.add_strap()
        GLib.timeout_add(5, self.strap.tick)
        GLib.timeout_add(150, self.advertise)

    def add_strap(self):
        strap = self.strap
        name = strap.path.split('/')[3]
        self.manager.AddDevice(name, STRAP_ADDRESS, STRAP_NAME)
        device = mockobject.objects[strap.path]
        # dbusmock calls plain functions only, not bound methods.
        device.AddMethod(DEVICE_IFACE, 'Connect', '', '', lambda obj: strap.connect(obj))
        device.AddMethod(DEVICE_IFACE, 'Disconnect', '', '', lambda obj: strap.disconnect(obj))
        if 'already-connected' in self.switches:
            props = device.props[DEVICE_IFACE]
            props['Connected'] = dbus.Boolean(True, variant_level=1)
            props['UUIDs'] = dbus.Array([PMD_SERVICE], signature='s', variant_level=1)
            strap.resolve()

    def discovery(self, on):
        self.discovering = on
        if on and 'forgotten' in self.switches and self.strap.path not in mockobject.objects:
            GLib.timeout_add(200, lambda: (self.note('found ' + self.strap.path), self.add_strap()) and False)

    def advertise(self):
        if self.discovering and 'paired-others' not in self.switches:
            for address in (LAMP_ADDRESS, STRAP_ADDRESS):
                path = self.adapter + '/dev_' + address.replace(':', '_')
                if path not in mockobject.objects:
                    continue
                obj = mockobject.objects[path]
                if obj.props[DEVICE_IFACE]['Connected']:
                    continue
                rssi = dbus.Int16(-60 - int(time.time() * 10) % 20, variant_level=1)
                obj.props[DEVICE_IFACE]['RSSI'] = rssi
                obj.EmitSignal(PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [DEVICE_IFACE, {'RSSI': rssi}, []])
        return True

    def filter(self, bus, message):
        if not isinstance(message, dbus.lowlevel.MethodCallMessage):
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        path, member = message.get_path(), message.get_member()
        if path not in mockobject.objects and path != '/':
            self.note('call %s %s (no object)' % (member, path))
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        if member == 'StopNotify' and 'hold-stop' in self.switches:
            self.note('call StopNotify %s (held)' % path)
            self.held_stops.append(message)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        if (member == 'Connect' and self.strap and path == self.strap.path and 'slow-connect' in self.switches
                and self.strap.connects == 0):
            self.strap.hold_connect(bus, message)
            return dbus.lowlevel.HANDLER_RESULT_HANDLED
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def on_usr2(self):
        if 'late-adapter' in self.switches and self.adapter is None:
            self.note('adapter added')
            self.add_adapter()
        for message in self.held_stops:
            self.strap.stop_notify(message.get_path())
            self.bus.send_message(dbus.lowlevel.MethodReturnMessage(message))
        self.held_stops = []
        self.switches.discard('hold-stop')
        return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--scenario', default='normal')
    parser.add_argument('--events', required=True)
    args = parser.parse_args()
    switches = set(args.scenario.split(','))

    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName(BLUEZ, bus, allow_replacement=True, replace_existing=True, do_not_queue=True)
    manager = mockobject.DBusMockObject(name, '/', MANAGER_IFACE, {}, None, True)
    manager.AddTemplate('bluez5', None)
    mockobject.objects['/'] = manager
    events = open(args.events, 'a', encoding='utf-8')

    fake = FakeBluez(switches, events, bus, manager)
    if 'no-adapter' not in switches and 'late-adapter' not in switches:
        fake.add_adapter()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: (fake.strap and fake.strap.drop()) or True)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, fake.on_usr2)

    loop = GLib.MainLoop()
    bus.add_signal_receiver(loop.quit, signal_name='Disconnected', path='/org/freedesktop/DBus/Local',
                            dbus_interface='org.freedesktop.DBus.Local')
    events.write('ready\n')
    events.flush()
    loop.run()


if __name__ == '__main__':
    main()
